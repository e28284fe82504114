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
#include "platform/linux/home.h"
#include "platform/win32.h"

#include <errno.h>
#include <stdio.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>

bool tavbase_utf8_to_wide(const char *text, std::wstring &out)
{
    if (!text)
        return false;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign((size_t)n, L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) != n)
        return false;
    out.resize((size_t)n - 1);
    return true;
}

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_absolute(const std::wstring &path)
{
    return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

} // namespace

/* ---- paths ------------------------------------------------------------- */

extern "C" int dirutils_path_transform(const char *path, char *out, size_t size)
{
    if (!path || !out || size == 0)
        return -1;
    std::string result;
    if (path[0] == '@') {
        char home[4096];
        if (clt_agent_home(home, sizeof home) != 0)
            return -1;
        result = home;
        result += path + 1;
    } else {
        result = path;
    }
    if (result.size() >= size)
        return -1;
    memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

/* ---- timers ------------------------------------------------------------ */

/* The test clock: when set, every reading returns g_test_clock_ms. */
static std::atomic<bool> g_test_clock_set{false};
static std::atomic<uint64_t> g_test_clock_ms{0};

extern "C" int timer_init(void)
{
    return 0;
}

/* Ticks are milliseconds of GetTickCount64: monotonic, and it does not
 * wrap in the life of a process. */
extern "C" uint64_t timer_get_ticks(void)
{
    if (g_test_clock_set.load(std::memory_order_acquire))
        return g_test_clock_ms.load(std::memory_order_relaxed);
    return (uint64_t)GetTickCount64();
}

extern "C" uint64_t timer_ticks2ms(uint64_t ticks)
{
    return ticks;
}

extern "C" void tavbase_test_set_clock_ms(uint64_t ms)
{
    g_test_clock_ms.store(ms, std::memory_order_relaxed);
    g_test_clock_set.store(true, std::memory_order_release);
}

extern "C" void tavbase_test_clear_clock(void)
{
    g_test_clock_set.store(false, std::memory_order_release);
}

/* ---- dynamic modules --------------------------------------------------- */

/* A bare "name.dll" is opened by its full path in "@" (clt_module_path), so
 * the loader never picks a same-named DLL from another folder. */
extern "C" void *dll_open(const char *file)
{
    char path[4096];
    std::wstring wpath;
    if (!file || clt_module_path(file, path, sizeof path) != 0 || !tavbase_utf8_to_wide(path, wpath)) {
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

/* ---- texts, names and checksums ---------------------------------------- */

extern "C" const char *tavbase_basename(const char *path)
{
    if (!path || !*path)
        return nullptr;
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (is_separator(*p))
            name = p + 1;
    return *name ? name : nullptr;
}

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

extern "C" int get_ipaddr_by_host(const char *host, char *out)
{
    if (!host || !*host || !out)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1)
        return inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) != nullptr;
    if (!winsock_ready())
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return 0;
    int ok = 0;
    for (struct addrinfo *r = res; r && !ok; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr) {
            const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(r->ai_addr);
            ok = inet_ntop(AF_INET, &sin->sin_addr, out, INET_ADDRSTRLEN) != nullptr;
        }
    }
    freeaddrinfo(res);
    return ok;
}

extern "C" uint32_t velmar_crc32(const void *data, uint32_t length)
{
    if (!data || length == 0)
        return 0;
    return (uint32_t)crc32(0L, static_cast<const Bytef *>(data), length);
}

/* ---- watching a file -------------------------------------------------- */

/* The identity of a file on Windows: its volume and file index (what device
 * and inode are elsewhere), its size and its last write time in 100 ns
 * units since 1601, kept as seconds and nanoseconds. */
extern "C" int tav_file_changed(tav_file_stamp *stamp, const char *path)
{
    tav_file_stamp now{};
    snprintf(now.path, sizeof now.path, "%s", path ? path : "");
    std::wstring wpath;
    if (path && tavbase_utf8_to_wide(path, wpath)) {
        HANDLE f = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        if (f != INVALID_HANDLE_VALUE) {
            if (GetFileInformationByHandle(f, &info)) {
                uint64_t written = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) |
                                   info.ftLastWriteTime.dwLowDateTime;
                now.exists = 1;
                now.dev = info.dwVolumeSerialNumber;
                now.ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
                now.size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
                now.mtime_sec = (int64_t)(written / 10000000u);
                now.mtime_nsec = (int64_t)(written % 10000000u) * 100;
            }
            CloseHandle(f);
        }
    }
    now.seen = 1;
    bool same = stamp->seen && strcmp(stamp->path, now.path) == 0 &&
                stamp->exists == now.exists &&
                (!now.exists || (stamp->dev == now.dev && stamp->ino == now.ino &&
                                 stamp->size == now.size && stamp->mtime_sec == now.mtime_sec &&
                                 stamp->mtime_nsec == now.mtime_nsec));
    *stamp = now;
    return same ? 0 : 1;
}
