/*
 * tavbase_files_win32.cpp - the folders and files the agent writes (the
 * log, the keep-alive files, the upload spool), done with Win32 for the
 * Windows build, which compiles this file in place of tavbase_files.cpp.
 * The promises are those of tavbase.h and tavbase_internal.h.  No state;
 * any thread.
 *
 * What private means here.  Windows has no permission bits: what folders
 * 0700 and files 0600 are on Linux is an access list that allows the
 * agent's own user and SYSTEM and nobody else, protected from the parent
 * folder's list.  A folder's entries are inherited by what is made in it.
 * "The agent's own" is a file whose owner is the process token's user or
 * its default owner (an elevated administrator's files are owned by the
 * Administrators group).  A name is never followed through a reparse point
 * (a symbolic link or junction) in its last component: the point itself is
 * opened and refused, and every check is made on the open handle.
 *
 * Descriptors.  Callers hold C runtime descriptors, as on Linux: a folder's
 * wraps a handle of the folder (_open_osfhandle), which pins it and gives
 * its current path to the calls that open names in it.  Files are opened
 * with FILE_SHARE_DELETE, so the log can be rotated by renames as on Linux.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "agent/tavbase/tavbase_win32_internal.h"
#include "platform/win32.h"
#include "platform/windows/win_util.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <aclapi.h>
#include <sddl.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

namespace {

const char *const kWhyLink = "a symbolic link";
const char *const kWhyNotFolder = "not a folder";
const char *const kWhyNotFile = "not a regular file";
const char *const kWhyNotOwn = "owned by another user";

/* The longest folder path asked of the system, in UTF-16 units. */
constexpr DWORD kMaxWidePath = 32768;

void set_why(const char **why, const char *text)
{
    if (why)
        *why = text;
}

/* Closes H keeping errno, and says why (when asked) the caller refuses. */
int refuse(HANDLE h, int error, const char **why, const char *text)
{
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    errno = error;
    set_why(why, text);
    return -1;
}

/* Full access for the agent's user and SYSTEM, nothing from the parent; a
 * folder's entries are inherited by the files and folders made in it. */
struct private_security : clt_private_security {
    explicit private_security(bool folder)
        : clt_private_security(clt_token_sid(TokenUser), L"FA", folder ? L"OICI" : L"")
    {
    }

    /* Makes an existing file's list this one (what fchmod 0600 is on Linux). */
    bool apply(HANDLE h) const
    {
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (!descriptor() || !GetSecurityDescriptorDacl(descriptor(), &present, &dacl, &defaulted))
            return false;
        return SetSecurityInfo(h, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
};

/* Whether the file of H is owned by the token's user or default owner. */
bool owned_by_us(HANDLE h)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
        std::vector<BYTE> sid = clt_token_sid(what);
        ours = ours || (!sid.empty() && owner && EqualSid(owner, sid.data()));
    }
    LocalFree(sd);
    return ours;
}

/* The folder of a descriptor from tav_private_dir_open, as a path. */
bool folder_of(int dirfd, std::wstring &out)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(dirfd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    std::wstring path(kMaxWidePath, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, path.data(), kMaxWidePath, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= kMaxWidePath) {
        errno = n ? ENAMETOOLONG : EBADF;
        return false;
    }
    path.resize(n);
    out = path;
    return true;
}

/* A name for the *at-like calls: one component, no separator. */
bool plain_name(const char *name, std::wstring &out)
{
    return name && *name && !strpbrk(name, "/\\:") && clt_utf8_to_wide(name, out);
}

/* The folder itself, not a reparse point, and the agent's own. */
int open_checked_dir(const std::wstring &dir, const char **why)
{
    HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = tavbase_errno_of_last_error();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return refuse(h, tavbase_errno_of_last_error(), why, nullptr);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return refuse(h, ELOOP, why, kWhyLink);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(h, ENOTDIR, why, kWhyNotFolder);
    if (!owned_by_us(h))
        return refuse(h, EPERM, why, kWhyNotOwn);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd < 0)
        return refuse(h, EMFILE, why, nullptr);
    return fd;
}

/* What CreateFileW is asked for the open(2)-style FLAGS.  O_APPEND asks
 * for appending only, so each write lands at the end as one piece. */
DWORD access_of(int flags)
{
    DWORD write = (flags & O_APPEND) ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
    DWORD access = READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES;
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
        return access | write;
    case O_RDWR:
        return access | GENERIC_READ | write;
    default:
        return access | GENERIC_READ;
    }
}

DWORD disposition_of(int flags)
{
    if ((flags & O_CREAT) && (flags & O_EXCL))
        return CREATE_NEW;
    return (flags & O_CREAT) ? OPEN_ALWAYS : OPEN_EXISTING;
}

} // namespace

/* errno for the last Win32 error of a file call (tavbase_win32_internal.h). */
int tavbase_errno_of_last_error()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    default:
        return EIO;
    }
}

int tavbase_make_private_dirs(const char *dir)
{
    std::wstring wdir;
    if (!dir || !*dir || !clt_utf8_to_wide(dir, wdir)) {
        errno = EINVAL;
        return -1;
    }
    private_security security(true);
    if (!security.get()) {
        errno = EACCES;
        return -1;
    }
    /* Every prefix ending before a separator, then the whole path; a drive
     * ("C:") or a share root is never created. */
    for (size_t i = 1; i <= wdir.size(); i++) {
        if (i < wdir.size() && wdir[i] != L'/' && wdir[i] != L'\\')
            continue;
        std::wstring prefix = wdir.substr(0, i);
        if (prefix.back() == L':' || prefix == L"\\" || prefix == L"\\\\")
            continue;
        if (!CreateDirectoryW(prefix.c_str(), security.get()) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = tavbase_errno_of_last_error();
            return -1;
        }
    }
    DWORD attrs = GetFileAttributesW(wdir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        errno = tavbase_errno_of_last_error();
        return -1;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

extern "C" int tav_private_dir_open(const char *dir, const char **why)
{
    set_why(why, nullptr);
    std::wstring wdir;
    if (!dir || !*dir || !clt_utf8_to_wide(dir, wdir)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_checked_dir(wdir, why);
    if (fd < 0 && errno == ENOENT) {
        if (tavbase_make_private_dirs(dir) != 0)
            return -1;
        fd = open_checked_dir(wdir, why);
    }
    return fd;
}

/* The folder's list becomes the private one, protected from its parent's,
 * set through the handle the descriptor wraps. */
extern "C" int tav_private_dir_seal(int dirfd)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(dirfd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    private_security security(true);
    if (!security.apply(h)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

extern "C" int tav_private_file_open(int dirfd, const char *name, int flags, const char **why)
{
    set_why(why, nullptr);
    std::wstring wname, folder;
    /* O_TRUNC would cut a file before it is checked. */
    if (!plain_name(name, wname) || (flags & O_TRUNC)) {
        errno = EINVAL;
        return -1;
    }
    if (!folder_of(dirfd, folder))
        return -1;
    std::wstring path = folder + L"\\" + wname;
    private_security security(false);
    if (!security.get()) {
        errno = EACCES;
        return -1;
    }
    DWORD disposition = disposition_of(flags);
    HANDLE h = CreateFileW(path.c_str(), access_of(flags),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool existed = disposition == OPEN_EXISTING || GetLastError() == ERROR_ALREADY_EXISTS;
    if (h == INVALID_HANDLE_VALUE) {
        int e = tavbase_errno_of_last_error();
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (e == EACCES && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            return refuse(INVALID_HANDLE_VALUE, EISDIR, why, kWhyNotFile);
        errno = e;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return refuse(h, tavbase_errno_of_last_error(), why, nullptr);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return refuse(h, ELOOP, why, kWhyLink);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK)
        return refuse(h, EINVAL, why, kWhyNotFile);
    if (!owned_by_us(h))
        return refuse(h, EPERM, why, kWhyNotOwn);
    /* A file that was there already gets the private list too. */
    if (existed && !security.apply(h))
        return refuse(h, EACCES, why, nullptr);
    int crt_flags = ((flags & O_APPEND) ? _O_APPEND : 0) |
                    ((flags & (O_WRONLY | O_RDWR)) ? 0 : _O_RDONLY);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0)
        return refuse(h, EMFILE, why, nullptr);
    return fd;
}

int tavbase_write_private_file(int dirfd, const char *name, const char *text, size_t len)
{
    std::wstring wname, folder;
    if (!plain_name(name, wname)) {
        errno = EINVAL;
        return -1;
    }
    if (!folder_of(dirfd, folder))
        return -1;
    /* A fresh temporary file (created new after removing any old one):
     * nothing planted under its name is ever written to. */
    std::string tmp_name = std::string(name) + ".tmp";
    std::wstring tmp = folder + L"\\" + wname + L".tmp";
    if (!DeleteFileW(tmp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        errno = tavbase_errno_of_last_error();
        return -1;
    }
    int fd = tav_private_file_open(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, nullptr);
    if (fd < 0)
        return -1;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    bool ok = true;
    for (size_t done = 0; ok && done < len;) {
        DWORD chunk = len - done > 0x40000000u ? 0x40000000u : (DWORD)(len - done);
        DWORD wrote = 0;
        ok = WriteFile(h, text + done, chunk, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    int e = ok ? 0 : tavbase_errno_of_last_error();
    if (_close(fd) != 0 && ok) {
        e = EIO;
        ok = false;
    }
    /* MoveFileEx replaces whatever the name held, a link included, without
     * following it, in one step as rename(2) does. */
    if (ok && !MoveFileExW(tmp.c_str(), (folder + L"\\" + wname).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        e = tavbase_errno_of_last_error();
        ok = false;
    }
    if (!ok) {
        DeleteFileW(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}
