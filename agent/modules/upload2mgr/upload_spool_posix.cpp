/*
 * upload_spool_posix.cpp - upload_spool_os.h on Linux: fstat, fstatat
 * without following, pread, writev on the O_APPEND descriptor (which puts
 * the whole line at the end in one piece), lseek and ftruncate.  No state.
 */
#include "agent/modules/upload2mgr/upload_spool_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

bool spool_os_identity(int fd, spool_identity *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *out = spool_identity{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size, (int64_t)st.st_mtime};
    return true;
}

bool spool_os_path_identity(const char *path, spool_identity *out)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *out = spool_identity{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size, (int64_t)st.st_mtime};
    return true;
}

bool spool_os_read_byte(int fd, int64_t offset, char *out)
{
    return pread(fd, out, 1, (off_t)offset) == 1;
}

int64_t spool_os_append_line(int fd, bool lead_newline, const char *text, uint32_t length)
{
    struct iovec iov[3];
    int n = 0;
    if (lead_newline)
        iov[n++] = {(void *)"\n", 1};
    iov[n++] = {(void *)text, length};
    iov[n++] = {(void *)"\n", 1};
    return (int64_t)writev(fd, iov, n);
}

/* O_APPEND leaves the offset at the end of the bytes it wrote. */
int64_t spool_os_end_of_append(int fd)
{
    return (int64_t)lseek(fd, 0, SEEK_CUR);
}

bool spool_os_truncate(int fd, int64_t size)
{
    return ftruncate(fd, (off_t)size) == 0;
}

void spool_os_close(int fd)
{
    close(fd);
}

int64_t spool_os_free_bytes(const char *dir)
{
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0)
        return -1;
    return (int64_t)((uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize);
}
