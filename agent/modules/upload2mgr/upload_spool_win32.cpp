/*
 * upload_spool_win32.cpp - upload_spool_os.h on Windows, on the handles
 * behind the C runtime's descriptors.  The spool is opened append-only
 * (FILE_APPEND_DATA without FILE_WRITE_DATA, tavbase_files_win32.cpp), so
 * the system puts each WriteFile at the end of the file in one piece, as
 * O_APPEND does; the line is therefore copied into one buffer and written
 * in one call.  Such a handle cannot cut the file, so cutting reopens the
 * file for writing through the handle itself (ReOpenFile: the very file,
 * whatever its name now holds).  Identity is the volume serial number and
 * the file index.  State: the line buffer, guarded by the caller's lock
 * like every call here.
 */
#include "agent/modules/upload2mgr/upload_spool_os.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <errno.h>
#include <io.h>

#include <string>

namespace {

/* One line being appended; kept to spare an allocation per report. */
std::string g_line;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

void set_errno_from_last_error()
{
    switch (GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_ACCESS_DENIED:
        errno = EACCES;
        break;
    case ERROR_INVALID_HANDLE:
        errno = EBADF;
        break;
    default:
        errno = EIO;
        break;
    }
}

bool identity_of(HANDLE h, spool_identity *out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        set_errno_from_last_error();
        return false;
    }
    out->dev = info.dwVolumeSerialNumber;
    out->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    out->size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    /* 100 ns units since 1601 to seconds since 1970. */
    uint64_t t = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    out->mtime_s = (int64_t)(t / 10000000ull) - 11644473600ll;
    return true;
}

} // namespace

bool spool_os_identity(int fd, spool_identity *out)
{
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return identity_of(h, out);
}

bool spool_os_path_identity(const char *path, spool_identity *out)
{
    std::wstring wpath;
    if (!clt_utf8_to_wide(path, wpath))
        return false;
    HANDLE h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = identity_of(h, out);
    CloseHandle(h);
    return ok;
}

bool spool_os_read_byte(int fd, int64_t offset, char *out)
{
    OVERLAPPED at{};
    at.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
    at.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    DWORD got = 0;
    return ReadFile(handle_of(fd), out, 1, &got, &at) && got == 1;
}

int64_t spool_os_append_line(int fd, bool lead_newline, const char *text, uint32_t length)
{
    g_line.clear();
    if (lead_newline)
        g_line += '\n';
    g_line.append(text, length);
    g_line += '\n';
    DWORD wrote = 0;
    if (!WriteFile(handle_of(fd), g_line.data(), (DWORD)g_line.size(), &wrote, nullptr) && wrote == 0) {
        set_errno_from_last_error();
        return -1;
    }
    return (int64_t)wrote;
}

int64_t spool_os_end_of_append(int fd)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_of(fd), &size) ? (int64_t)size.QuadPart : -1;
}

bool spool_os_truncate(int fd, int64_t size)
{
    HANDLE w = ReOpenFile(handle_of(fd), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (w == INVALID_HANDLE_VALUE) {
        set_errno_from_last_error();
        return false;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    bool ok = SetFileInformationByHandle(w, FileEndOfFileInfo, &end, sizeof end);
    if (!ok)
        set_errno_from_last_error();
    CloseHandle(w);
    return ok;
}

void spool_os_close(int fd)
{
    _close(fd);
}

int64_t spool_os_free_bytes(const char *dir)
{
    std::wstring wdir;
    ULARGE_INTEGER avail;
    if (!clt_utf8_to_wide(dir, wdir) || !GetDiskFreeSpaceExW(wdir.c_str(), &avail, nullptr, nullptr))
        return -1;
    return (int64_t)avail.QuadPart;
}
