/*
 * win32.h - the one header through which the module reaches the operating
 * system.
 *
 * The module is written against the Win32 subset below.  On Windows this
 * header pulls in the system's own headers, with what they lack from
 * platform/windows/win32_sys.h; on Linux it declares our own subset,
 * implemented in platform/linux/.  Every declaration here is written from
 * what the module needs, with the layouts the module reads.  The resolver
 * cache entry at the end is undocumented on Windows too, so both branches
 * share its declaration.
 *
 * Besides these, the module uses only the C and C++ standard libraries and
 * the POSIX-compatible Winsock address conversions (inet_ntoa, inet_ntop,
 * inet_addr, htons, ntohs), which this header brings in as well.
 */
#ifndef CLT_PLATFORM_WIN32_H
#define CLT_PLATFORM_WIN32_H

#ifdef _WIN32
#include "platform/windows/win32_sys.h"
#else

#include <stddef.h>
#include <stdint.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#define WINAPI

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef void *HANDLE;
typedef void *HMODULE;
typedef void *LPVOID;
typedef int32_t DNS_STATUS;
typedef int32_t __time32_t;

/* A UTF-16 code unit, as on Windows, so wide texts have one layout everywhere. */
typedef uint16_t WCHAR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;

typedef intptr_t (*FARPROC)(void);
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID arg);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define CP_ACP 0u
#define CP_UTF8 65001u

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_BUSY 170u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

/* GetExitCodeThread's answer for a thread that has not ended. */
#define STILL_ACTIVE 259u
/* CreateThread flag; not supported here (the call fails). */
#define CREATE_SUSPENDED 0x00000004u

/* Conversion flags: fail on invalid input instead of substituting U+FFFD. */
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

/* ---- kernel objects ---------------------------------------------------- */

/* Events.  An auto-reset event releases exactly one waiter per SetEvent, or
 * stays signalled until one wait consumes it.  SetEvent on an event that
 * nobody waits on makes no system call. */
HANDLE CreateEventW(void *security, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

/* WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT, or WAIT_FAILED (bad handle). */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

/* Closes an event or a thread handle.  Closing a thread handle detaches the
 * thread; it runs on. */
BOOL CloseHandle(HANDLE handle);

/* Threads.  The handle is waitable: it is signalled once the thread ended. */
HANDLE CreateThread(void *security, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, DWORD *thread_id);
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code);

void Sleep(DWORD milliseconds);

/* YieldProcessor tells the processor that the thread spins (x86: pause),
 * for a short wait that reads nothing another thread writes.
 * PrefetchForWrite fetches the cache line at P for writing (x86:
 * prefetchw, which every processor that runs 64-bit Windows 8.1 or later
 * has), so that a later store finds it owned already; a hint only, with no
 * fault and no ordering. */
#if defined(__x86_64__) || defined(__i386__)
static inline void YieldProcessor(void) { __builtin_ia32_pause(); }
static inline void PrefetchForWrite(const void *p)
{
    __asm__ __volatile__("prefetchw %0" : : "m"(*(const char *)p));
}
#else
#if defined(__aarch64__)
static inline void YieldProcessor(void) { __asm__ __volatile__("yield"); }
#else
static inline void YieldProcessor(void) {}
#endif
static inline void PrefetchForWrite(const void *p) { __builtin_prefetch(p, 1, 3); }
#endif

DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
DWORD GetLastError(void);
void SetLastError(DWORD code);
BOOL DisableThreadLibraryCalls(HMODULE module);

/* ---- modules ----------------------------------------------------------- */

/* A name ending in ".dll" is looked up in the agent directory "@" with ".so"
 * in its place: zel_upload2mgr.2.dll opens @/zel_upload2mgr.2.so. */
HMODULE LoadLibraryW(LPCWSTR file_name);
FARPROC GetProcAddress(HMODULE module, const char *proc_name);
BOOL FreeLibrary(HMODULE module);

/* ---- text -------------------------------------------------------------- */

/* UTF-16 to the ANSI code page, which is UTF-8 here.  src_len -1 converts the
 * whole terminated text, terminator included.  dst_size 0 asks for the size
 * needed.  Returns the bytes written (or needed), 0 on failure. */
int WideCharToMultiByte(unsigned code_page, DWORD flags, LPCWSTR src, int src_len,
                        char *dst, int dst_size, const char *default_char, BOOL *used_default);
int MultiByteToWideChar(unsigned code_page, DWORD flags, const char *src, int src_len,
                        WCHAR *dst, int dst_size);

char *_strdup(const char *text);
__time32_t _time32(__time32_t *out);

/* The module's own library entry, run on process attach. */
BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID reserved);

/* ---- DNS client -------------------------------------------------------- */

#define DNS_TYPE_A 0x0001
#define DNS_TYPE_NS 0x0002
#define DNS_TYPE_CNAME 0x0005
#define DNS_TYPE_SOA 0x0006
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_MX 0x000f
#define DNS_TYPE_TEXT 0x0010
#define DNS_TYPE_AAAA 0x001c

#define DNS_QUERY_STANDARD 0x00000000u
#define DNS_QUERY_NO_WIRE_QUERY 0x00000010u

#define DNS_ERROR_RCODE_SERVER_FAILURE 9002
#define DNS_ERROR_RCODE_NAME_ERROR 9003
#define DNS_INFO_NO_RECORDS 9501

typedef enum { DnsFreeFlat = 0, DnsFreeRecordList = 1 } DNS_FREE_TYPE;

typedef struct {
    DWORD IpAddress; /* network byte order */
} DNS_A_DATA;

typedef struct {
    PWSTR pNameHost;
} DNS_PTR_DATAW;

typedef struct _DnsRecordW {
    struct _DnsRecordW *pNext;
    PWSTR pName;
    WORD wType;
    WORD wDataLength;
    DWORD Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_A_DATA A;
        DNS_PTR_DATAW CNAME;
        DNS_PTR_DATAW PTR;
        BYTE raw[16];
    } Data;
} DNS_RECORDW;

DNS_STATUS DnsQuery_W(LPCWSTR name, WORD type, DWORD options, void *extra,
                      DNS_RECORDW **results, void *reserved);
void DnsFree(void *data, DNS_FREE_TYPE free_type);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* Linux */

/* ---- the resolver cache, both branches ------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the resolver cache list that DnsGetCacheDataTable hands out
 * (found in DNSAPI.dll by name).  64-bit layout. */
typedef struct _DNS_CACHE_ENTRY {
    struct _DNS_CACHE_ENTRY *pNext; /* 0: null after the last entry */
    PWSTR pszName;                  /* 8: terminated UTF-16 name */
    WORD wType;                     /* 16: record type */
    WORD wDataLength;               /* 18: a further type to query, or 0 */
    WORD wExtraType;                /* 20: a further type to query, or 0 */
    WORD wReserved;
    DWORD dwFlags;
} DNS_CACHE_ENTRY;

typedef BOOL(WINAPI *DnsGetCacheDataTable_fn)(DNS_CACHE_ENTRY **first);
typedef void(WINAPI *DnsApiFree_fn)(void *data);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(WCHAR) == 2, "wide texts are UTF-16");
static_assert(offsetof(DNS_CACHE_ENTRY, pNext) == 0, "cache entry layout");
static_assert(offsetof(DNS_CACHE_ENTRY, pszName) == 8, "cache entry layout");
static_assert(offsetof(DNS_CACHE_ENTRY, wType) == 16, "cache entry layout");
static_assert(offsetof(DNS_CACHE_ENTRY, wDataLength) == 18, "cache entry layout");
static_assert(offsetof(DNS_CACHE_ENTRY, wExtraType) == 20, "cache entry layout");
static_assert(offsetof(DNS_RECORDW, wType) == 16, "record layout");
static_assert(offsetof(DNS_RECORDW, Data) == 32, "record layout");
#endif

#endif /* CLT_PLATFORM_WIN32_H */
