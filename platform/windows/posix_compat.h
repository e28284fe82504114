/*
 * posix_compat.h - the few POSIX names that the portable files of the agent
 * stand-ins use and the Windows C runtime lacks.  Forced into those files
 * (-include) by the Windows build only; the module never sees it.
 *
 * Windows has no permission bits: who may read the agent's files is the
 * access list of the folder they are created in, so fchmod changes nothing
 * and succeeds.  Every descriptor opened with O_CLOEXEC is made
 * non-inheritable, which is what close-on-exec means to a Windows child,
 * and binary: the runtime's default text mode would write "\r\n" for each
 * "\n" and so break the byte counts the log rotation keeps.  O_NOFOLLOW has
 * no counterpart in the runtime's open and is dropped.
 */
#ifndef CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H
#define CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H

#include <fcntl.h>
#include <io.h>
#include <time.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif

static inline int fchmod(int fd, int mode)
{
    (void)mode;
    return _get_osfhandle(fd) == -1 ? -1 : 0;
}

static inline struct tm *localtime_r(const time_t *t, struct tm *out)
{
    return localtime_s(out, t) == 0 ? out : NULL;
}

#endif /* CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H */
