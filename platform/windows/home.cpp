/*
 * home.cpp - the agent directory "@" on Windows, and where a module name
 * is looked for: the interface of platform/home.h, for the agent
 * stand-ins (the module never includes it).  No state; any thread.
 *
 * Paths are UTF-8 here, as everywhere in the stand-ins; the system is
 * asked in UTF-16 and the answers converted.  "name.dll" becomes the full
 * path @\name.dll: LoadLibraryW of a bare name would search the folder of
 * the executable, the system folders and PATH, so a module missing from
 * "@" could still be found somewhere else, and one that a test hides
 * would not be hidden.
 */
#include "platform/home.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/win32.h"
#include "platform/windows/win_util.h"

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

/* GetFileAttributesW of a UTF-8 path; INVALID_FILE_ATTRIBUTES when it
 * names nothing.  Links are followed, as stat does. */
DWORD attributes_of(const std::string &path)
{
    std::wstring w;
    if (!clt_utf8_to_wide(path.c_str(), w))
        return INVALID_FILE_ATTRIBUTES;
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return INVALID_FILE_ATTRIBUTES;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD attrs = GetFileInformationByHandle(h, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
    CloseHandle(h);
    return attrs;
}

bool is_dir(const std::string &path)
{
    DWORD a = attributes_of(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

/* The module may be a link into a build tree (a test installation), so
 * the link is followed; it must end at a file. */
bool holds_module(const std::string &dir)
{
    DWORD a = attributes_of(dir + "\\" CLT_MODULE_FILE);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

/* DIR made absolute with its links resolved, as realpath does: the final
 * path of the folder opened, without the "\\?\" prefix the system puts in
 * front of it.  False with errno set when DIR names nothing. */
bool resolved_path(const char *dir, std::string &out)
{
    std::wstring w;
    if (!clt_utf8_to_wide(dir, w)) {
        errno = EINVAL;
        return false;
    }
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return false;
    }
    std::wstring path(kMaxWidePath, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, path.data(), kMaxWidePath, FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= kMaxWidePath) {
        errno = n ? ENAMETOOLONG : ENOENT;
        return false;
    }
    path.resize(n);
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.rfind(L"\\\\?\\", 0) == 0)
        path = path.substr(4);
    if (!to_utf8(path.c_str(), out)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

/* The folder holding PATH ("C:\\a" for "C:\\a\\b", "C:\\" for "C:\\a"). */
std::string parent_of(const std::string &path)
{
    size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos)
        return path;
    return path.substr(0, sep > 0 && path[sep - 1] == ':' ? sep + 1 : sep);
}

std::string joined(const std::string &a, const char *b)
{
    return a + (!a.empty() && is_separator(a.back()) ? "" : "\\") + b;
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

extern "C" int clt_find_agent(const char *dir, clt_agent_paths *out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    std::string given;
    if (dir) {
        if (!resolved_path(dir, given))
            return -1;
    } else {
        char exe[CLT_PATH_MAX];
        if (clt_exe_folder(exe, sizeof exe) != 0) {
            errno = ENOENT;
            return -1;
        }
        given = exe;
    }
    if (!is_dir(given)) {
        errno = ENOTDIR;
        return -1;
    }
    std::string root = given, bin = joined(given, "bin");
    if (holds_module(given)) {
        /* The bin folder itself: its parent is the root. */
        bin = given;
        root = parent_of(given);
    }
    if (copy_out(root, out->root, sizeof out->root) != 0 ||
        copy_out(bin, out->bin, sizeof out->bin) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

extern "C" int clt_agent_missing(const clt_agent_paths *paths, int need_config, char *out,
                                 size_t size)
{
    std::string missing;
    if (!is_dir(paths->bin))
        missing = paths->bin;
    else if (!holds_module(paths->bin))
        missing = joined(paths->bin, CLT_MODULE_FILE);
    else if (need_config && !is_dir(joined(paths->root, "config")))
        missing = joined(paths->root, "config");
    if (missing.empty())
        return 0;
    snprintf(out, size, "%s", missing.c_str());
    return 1;
}
