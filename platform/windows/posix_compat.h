/*
 * posix_compat.h - the POSIX name that the portable files of the agent
 * stand-ins use and the Windows C runtime lacks.  Forced into those files
 * (-include) by the Windows build only; the module never sees it.
 */
#ifndef CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H
#define CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H

#include <time.h>

/* The runtime's localtime_s is the same call with its arguments swapped. */
static inline struct tm *localtime_r(const time_t *t, struct tm *out)
{
    return localtime_s(out, t) == 0 ? out : NULL;
}

#endif /* CLT_PLATFORM_WINDOWS_POSIX_COMPAT_H */
