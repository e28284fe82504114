/*
 * home.cpp - the agent directory "@" on Windows, and where a module name
 * is looked for: the interface of platform/linux/home.h, for the agent
 * stand-ins (the module never includes it).  No state; any thread.
 *
 * Paths are UTF-8 here, as everywhere in the stand-ins; the system is
 * asked in UTF-16 and the answers converted.  "name.dll" becomes the full
 * path @\name.dll: LoadLibraryW of a bare name would search the folder of
 * the executable, the system folders and PATH, so a module missing from
 * "@" could still be found somewhere else, and one that a test hides
 * would not be hidden.
 */
#include "platform/linux/home.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/win32.h"

namespace {

/* The longest path asked of the system, in UTF-16 units; the long-path
 * limit of Windows. */
constexpr DWORD kMaxWidePath = 32768;

bool to_utf8(const wchar_t *text, std::string &out)
{
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return false;
    out.assign((size_t)n, '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), n, nullptr,
                            nullptr) != n)
        return false;
    out.resize((size_t)n - 1);
    return true;
}

int copy_out(const std::string &text, char *out, size_t size)
{
    if (!out || text.size() >= size)
        return -1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

} // namespace

extern "C" int clt_exe_folder(char *out, size_t size)
{
    std::wstring exe(kMaxWidePath, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), kMaxWidePath);
    if (n == 0 || n >= kMaxWidePath)
        return -1;
    exe.resize(n);
    size_t sep = exe.find_last_of(L"\\/");
    if (sep == std::wstring::npos)
        return -1;
    /* A drive root keeps its separator: C:\ */
    exe.resize(sep > 0 && exe[sep - 1] == L':' ? sep + 1 : sep);
    std::string folder;
    return to_utf8(exe.c_str(), folder) ? copy_out(folder, out, size) : -1;
}

extern "C" int clt_agent_home(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    const wchar_t *env = _wgetenv(L"CLT_AGENT_HOME");
    std::string home;
    if (env && *env && to_utf8(env, home)) {
        while (home.size() > 1 && is_separator(home.back()) && home[home.size() - 2] != ':')
            home.pop_back();
        return copy_out(home, out, size);
    }
    return clt_exe_folder(out, size);
}

extern "C" int clt_module_path(const char *name, char *out, size_t size)
{
    if (!name || !out || size == 0)
        return -1;
    size_t n = strlen(name);
    bool bare_dll = n >= 4 && _stricmp(name + n - 4, ".dll") == 0 && !strchr(name, '/') &&
                    !strchr(name, '\\') && !strchr(name, ':');
    if (!bare_dll)
        return copy_out(name, out, size);
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return -1;
    std::string path(home);
    if (!is_separator(path.back()))
        path += '\\';
    path += name;
    return copy_out(path, out, size);
}
