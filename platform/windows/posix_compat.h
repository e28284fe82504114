/*
 * posix_compat.h - the POSIX names that the portable files of the agent
 * stand-ins use and the Windows C runtime lacks.  Forced into those files
 * (-include) by the Windows build only; the module never sees it.
 *
 * Each stands for what the POSIX name means on a Windows file system:
 *  - O_CLOEXEC: the descriptor is not inherited by a child process, and
 *    the file is read and written as bytes (_O_BINARY).  The C runtime
 *    opens in text mode unless told otherwise, which turns CR LF into LF
 *    and, worse, keeps answering the end of a file that has grown since
 *    (a followed replay file would never be read again); every open of
 *    the portable files carries O_CLOEXEC, as it should on POSIX, so this
 *    is where binary mode is asked for.
 *  - O_NONBLOCK, O_NOCTTY: they guard an open against a FIFO without a
 *    writer and against a terminal becoming the controlling one; a Windows
 *    path names neither (pipes live in \\.\pipe\, outside the file system),
 *    so they ask for nothing.
 *  - O_NOFOLLOW: asks for nothing; it guards the agent's own files against
 *    a link planted in their folder, which on Windows are sealed to the
 *    agent's user and where making a symbolic link takes a privilege.
 *  - S_ISSOCK: the runtime's stat never reports a socket.
 *  - localtime_r: the runtime's localtime_s with its arguments swapped.
 *  - pread: a seek, a read and a seek back, so not atomic as POSIX's is:
 *    for descriptors one thread reads (clt-netctl's tail); the seek also
 *    makes the runtime read again past an end it had met.
 */
#ifndef CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H
#define CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
/* The C runtime's open has no such flag; the folders it is used in are
 * the agent's private ones, where no one else can plant a link. */
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(mode) 0
#endif

static inline struct tm *localtime_r(const time_t *t, struct tm *out)
{
    return localtime_s(out, t) == 0 ? out : NULL;
}

static inline ssize_t pread(int fd, void *buf, size_t count, int64_t offset)
{
    int64_t was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, offset, SEEK_SET) < 0)
        return -1;
    int n = _read(fd, buf, count > 0x7fffffffu ? 0x7fffffffu : (unsigned)count);
    _lseeki64(fd, was, SEEK_SET);
    return n;
}

#endif /* CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H */
