/*
 * win_test_util.h - small helpers of the Windows test program: UTF-8 to
 * UTF-16 for paths, and temporary folders that belong to one test.
 */
#ifndef CLT_TESTS_WINDOWS_WIN_TEST_UTIL_H
#define CLT_TESTS_WINDOWS_WIN_TEST_UTIL_H

#include <string>

#include "platform/win32.h"

inline std::wstring widen(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize((size_t)n - 1);
    return w;
}

inline std::string narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

/* A folder under the temporary folder that did not exist before: process
 * ids repeat from one Wine run to the next, so a name is tried until one is
 * new.  Empty when none could be made. */
inline std::wstring make_fresh_temp_dir(const wchar_t *prefix)
{
    wchar_t tmp[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, tmp) == 0)
        return {};
    std::wstring base = std::wstring(tmp) + prefix + std::to_wstring(GetCurrentProcessId()) + L"_" +
                        std::to_wstring(GetTickCount64()) + L"_";
    for (int i = 0; i < 1000; i++) {
        std::wstring dir = base + std::to_wstring(i);
        if (CreateDirectoryW(dir.c_str(), nullptr))
            return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return {};
}

/* Removes DIR with everything in it. */
inline void remove_tree(const std::wstring &dir)
{
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = dir + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_tree(path);
            else if (!DeleteFileW(path.c_str()))
                RemoveDirectoryW(path.c_str()); /* a link to a folder */
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

#endif
