/*
 * win32_sys.h - the Windows branch of platform/win32.h: the system's own
 * headers, and the few things of the module's Win32 subset that they lack
 * or declare differently.  Included only by platform/win32.h, which adds
 * the declarations shared by both branches (the resolver-cache entry).
 *
 * Every declaration below is written from what the module needs; the
 * names it calls stay the names of its source, so src/ has no #ifdef of
 * its own:
 *  - _time32: the name is a small function of the platform layer
 *    (time32.cpp) over msvcrt.dll's _time32, so that a test may set the
 *    clock; MinGW's import library lists no _time32, so the build makes
 *    one of its own (msvcrt_time32.def).
 *  - strcpy_s / strcat_s: the runtime declares its own, with other results
 *    (errno_t).  The module's functions of those names are compiled as
 *    clt_strcpy_s / clt_strcat_s and exported under the runtime's names by
 *    the DLL's .def file (src/exports.txt).
 *  - DnsQuery_W: the system declares the server list as PIP4_ARRAY, the
 *    results as PDNS_RECORD * (the ANSI record type unless UNICODE is
 *    defined) and the reserved argument as PVOID *.  The module calls it,
 *    and keeps it in a function pointer, with the wide-record signature of
 *    platform/win32.h; the inline below is that signature over the
 *    system's function, which is still the one DNSAPI.dll exports.
 *  - DllMain: declared with C linkage, so the module's definition is the
 *    entry the C runtime's DLL start-up calls.
 */
#ifndef CLT_PLATFORM_WINDOWS_WIN32_SYS_H
#define CLT_PLATFORM_WINDOWS_WIN32_SYS_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
/* windows.h would otherwise define min and max as macros. */
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

/* Winsock before windows.h, which would bring the old winsock.h. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>

#ifdef __cplusplus
extern "C" {
#endif

/* platform/windows/time32.cpp: seconds since the epoch, cut to 32 bits as
 * _time32 does until 2038 (a test may set it, platform/win32_test.h). */
__time32_t clt_time32(__time32_t *out);
#define _time32 clt_time32

#define strcpy_s clt_strcpy_s
#define strcat_s clt_strcat_s

static inline DNS_STATUS clt_DnsQuery_W(LPCWSTR name, WORD type, DWORD options, void *servers,
                                        DNS_RECORDW **results, void *reserved)
{
    return DnsQuery_W(name, type, options, (PIP4_ARRAY)servers, (PDNS_RECORD *)results,
                      (PVOID *)reserved);
}
#define DnsQuery_W clt_DnsQuery_W

BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID reserved);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CLT_PLATFORM_WINDOWS_WIN32_SYS_H */
