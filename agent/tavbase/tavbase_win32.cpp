/*
 * tavbase_win32.cpp - the smaller facilities of the base library, done with
 * Win32 for the Windows build, which compiles this file in place of
 * tavbase.cpp: agent paths, the monotonic clock with its test override,
 * dynamic modules by full path, locks, host-name lookup, CRC-32 and file
 * stamps.  The promises are those of tavbase.h.  No state but the test
 * clock and Winsock's start; any thread.
 *
 * Paths are UTF-8 and converted to UTF-16 for the system.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "agent/tavbase/tavbase_win32_internal.h"
#include "platform/home.h"
#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

bool is_absolute(const std::wstring &path)
{
    return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

} // namespace

/* ---- the clock --------------------------------------------------------- */

/* GetTickCount64: monotonic, and it does not wrap in the life of a
 * process. */
uint64_t tavbase_os_monotonic_ms(void)
{
    return (uint64_t)GetTickCount64();
}

/* ---- dynamic modules --------------------------------------------------- */

/* A bare "name.dll" is opened by its full path in "@" (clt_module_path), so
 * the loader never picks a same-named DLL from another folder. */
extern "C" void *dll_open(const char *file)
{
    char path[4096];
    std::wstring wpath;
    if (!file || clt_module_path(file, path, sizeof path) != 0 || !clt_utf8_to_wide(path, wpath)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    /* A DLL opened by its full path finds the DLLs it imports in its own
     * folder first, as the agent's modules find the agent libraries. */
    HMODULE h = LoadLibraryExW(wpath.c_str(), nullptr,
                               is_absolute(wpath) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (!h)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

extern "C" void *dll_get_addr(void *module, const char *symbol)
{
    FARPROC p = module && symbol ? GetProcAddress(static_cast<HMODULE>(module), symbol) : nullptr;
    if (!p)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<void *>(p);
}

extern "C" void dll_close(void *module)
{
    if (module)
        FreeLibrary(static_cast<HMODULE>(module));
}

/* ---- locks ------------------------------------------------------------- */

struct th_mutex {
    SRWLOCK lock;
};

extern "C" int th_mutex_init(th_mutex_t *mutex)
{
    if (!mutex)
        return EINVAL;
    th_mutex *m = static_cast<th_mutex *>(malloc(sizeof *m));
    if (!m)
        return ENOMEM;
    InitializeSRWLock(&m->lock);
    *mutex = m;
    return 0;
}

extern "C" int th_mutex_lock(th_mutex_t *mutex)
{
    if (!mutex || !*mutex)
        return EINVAL;
    AcquireSRWLockExclusive(&(*mutex)->lock);
    return 0;
}

extern "C" int th_mutex_unlock(th_mutex_t *mutex)
{
    if (!mutex || !*mutex)
        return EINVAL;
    ReleaseSRWLockExclusive(&(*mutex)->lock);
    return 0;
}

extern "C" void th_mutex_destroy(th_mutex_t *mutex)
{
    if (!mutex || !*mutex)
        return;
    free(*mutex);
    *mutex = nullptr;
}

/* ---- names and files --------------------------------------------------- */

/* Winsock must be started once in a process before a name can be resolved;
 * the reference it takes is kept until the process ends. */
static bool winsock_ready()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

bool tavbase_os_lookup_ipv4(const char *host, struct in_addr *out)
{
    if (!winsock_ready())
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
    for (struct addrinfo *r = res; r && !ok; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr) {
            *out = reinterpret_cast<const struct sockaddr_in *>(r->ai_addr)->sin_addr;
            ok = true;
        }
    }
    freeaddrinfo(res);
    return ok;
}

/* CreateFileW rather than the C runtime's open, which would keep the file
 * from being replaced (no FILE_SHARE_DELETE) while it is read. */
int tavbase_open_for_reading(const char *path)
{
    std::wstring wpath;
    if (!path || !clt_utf8_to_wide(path, wpath)) {
        errno = EINVAL;
        return -1;
    }
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = tavbase_errno_of_last_error();
        return -1;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

/* The identity of a file on Windows: its volume and file index (what device
 * and inode are elsewhere), its size and its last write time in 100 ns
 * units since 1601, kept as seconds and nanoseconds. */
bool tavbase_os_file_identity(const char *path, tav_file_stamp *stamp)
{
    std::wstring wpath;
    if (!clt_utf8_to_wide(path, wpath))
        return false;
    HANDLE f = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(f, &info);
    CloseHandle(f);
    if (!ok)
        return false;
    uint64_t written = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) |
                       info.ftLastWriteTime.dwLowDateTime;
    stamp->dev = info.dwVolumeSerialNumber;
    stamp->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    stamp->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    stamp->mtime_sec = (int64_t)(written / 10000000u);
    stamp->mtime_nsec = (int64_t)(written % 10000000u) * 100;
    return true;
}
