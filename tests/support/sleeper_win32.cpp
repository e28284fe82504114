/*
 * sleeper_win32.cpp - clt_sleeper.exe and clt_parent.exe, the child
 * processes of the Windows tests (test_child.h), both built from this file:
 *   NAME MS                  does nothing for MS milliseconds;
 *   NAME MS --child FILE     starts clt_sleeper.exe MS from its own folder,
 *                            writes its pid into FILE and waits for it, as
 *                            "sh -c 'sleep & echo $! > FILE; wait'" does on
 *                            Linux (clt_parent.exe is the parent, so that
 *                            parent and child have names of their own).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

int main(int argc, char **argv)
{
    DWORD ms = argc > 1 ? (DWORD)strtoul(argv[1], nullptr, 10) : 60000;
    if (argc > 3 && strcmp(argv[2], "--child") == 0) {
        wchar_t self[MAX_PATH * 4];
        DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        std::wstring exe(self, n);
        exe = exe.substr(0, exe.find_last_of(L"\\/")) + L"\\clt_sleeper.exe";
        std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(ms);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return 2;
        FILE *f = fopen(argv[3], "w");
        if (f) {
            fprintf(f, "%lu\n", (unsigned long)pi.dwProcessId);
            fclose(f);
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        return 0;
    }
    Sleep(ms);
    return 0;
}
