/*
 * standin_util.cpp - see standin_util.h.
 */
#include "tests/windows_modules/standin_util.h"

std::wstring test_program_folder()
{
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::string utf8(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

Sleeper::Sleeper(DWORD ms)
{
    path_ = test_program_folder() + L"\\clt_sleeper.exe";
    cmd_ = L"\"" + path_ + L"\" " + std::to_wstring(ms);
    std::wstring mutable_cmd = cmd_;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(path_.c_str(), mutable_cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi_))
        pi_ = PROCESS_INFORMATION{};
}

void Sleeper::kill()
{
    if (!pi_.hProcess)
        return;
    TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    pi_ = PROCESS_INFORMATION{};
}
