/*
 * test_os_win32.cpp - test_os.h on Windows.  Texts are UTF-8 and go to
 * the system in UTF-16; the environment is the C runtime's (msvcrt.dll is
 * shared by every DLL of the process, so the platform layer's _wgetenv
 * sees what is set here).
 */
#include "tests/support/test_os.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

/* Folders tried before giving up; Wine repeats process ids between runs,
 * so a name may be taken by an earlier run's leftovers. */
constexpr int kTempTries = 1000;
/* How long a replacement is tried while another handle holds the file. */
constexpr ULONGLONG kReplaceRetryMs = 2000;

} // namespace

void test_set_env(const char *name, const std::string &value)
{
    _wputenv_s(clt_widen(name).c_str(), clt_widen(value).c_str());
}

void test_unset_env(const char *name)
{
    /* An empty value removes the variable. */
    _wputenv_s(clt_widen(name).c_str(), L"");
}

bool test_get_env(const char *name, std::string *value)
{
    const wchar_t *v = _wgetenv(clt_widen(name).c_str());
    if (!v)
        return false;
    *value = clt_narrow(v);
    return true;
}

std::string test_make_temp_dir(const char *prefix)
{
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH)
        throw std::runtime_error("no temporary folder");
    std::wstring base = std::wstring(tmp) + clt_widen(prefix) + std::to_wstring(GetCurrentProcessId()) +
                        L"_" + std::to_wstring(GetTickCount64()) + L"_";
    for (int i = 0; i < kTempTries; i++) {
        std::wstring dir = base + std::to_wstring(i);
        if (CreateDirectoryW(dir.c_str(), nullptr))
            return clt_narrow(dir);
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("no fresh temporary folder");
}

void test_link_staged(const std::string &from, const std::string &to)
{
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec)
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

/* A file that is open cannot be replaced, not even by a handle that
 * shares deletion (Windows before its POSIX rename, and Wine): a stand-in
 * that looks at the file at that moment holds it for a few microseconds,
 * so the rename is tried again for a while. */
void test_replace_file(const std::string &from, const std::string &to)
{
    ULONGLONG end = GetTickCount64() + kReplaceRetryMs;
    while (!MoveFileExW(clt_widen(from).c_str(), clt_widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD e = GetLastError();
        if (GetTickCount64() >= end)
            throw std::system_error((int)e, std::system_category(), "cannot replace " + to);
        Sleep(1);
    }
}

int test_file_mode(const std::string &path)
{
    return GetFileAttributesW(clt_widen(path).c_str()) == INVALID_FILE_ATTRIBUTES ? -1 : kModeNotKept;
}

void test_set_mode(const std::string &, int) {}

int test_set_umask(int)
{
    return 0;
}

void *test_guard_page()
{
    return VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
}

void test_free_guard_page(void *page)
{
    VirtualFree(page, 0, MEM_RELEASE);
}

void test_sleep_ms(int ms)
{
    Sleep((DWORD)ms);
}

unsigned test_pid()
{
    return (unsigned)GetCurrentProcessId();
}

std::string module_file(const std::string &stem)
{
    return stem + ".dll";
}

std::string foreign_library()
{
    return "cl_ev.dll";
}

std::string system_library(std::string *symbol)
{
    *symbol = "GetTickCount64";
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return clt_narrow(std::wstring(dir, n) + L"\\kernel32.dll");
}
