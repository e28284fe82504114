/*
 * tavbase.cpp - the smaller facilities of the base library that are the
 * same on every system: agent paths, the millisecond clock with its test
 * override, file names, host-name lookup of dotted text, CRC-32 and file
 * stamps.  What asks the system (the clock itself, dynamic modules, locks,
 * a name lookup, a file's identity) is in tavbase_posix.cpp or
 * tavbase_win32.cpp, behind tavbase_internal.h.  No state but the test
 * clock; any thread.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "agent/tavbase/tavbase_test.h"
#include "platform/home.h"
#include "platform/win32.h"

#include <stdio.h>
#include <zlib.h>

#include <atomic>

/* ---- paths ------------------------------------------------------------- */

extern "C" int dirutils_path_transform(const char *path, char *out, size_t size)
{
    if (!path || !out || size == 0)
        return -1;
    if (path[0] != '@') {
        size_t n = strlen(path);
        if (n >= size)
            return -1;
        memcpy(out, path, n + 1);
        return 0;
    }
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return -1;
    size_t h = strlen(home), r = strlen(path + 1);
    if (h + r >= size)
        return -1;
    memcpy(out, home, h);
    memcpy(out + h, path + 1, r + 1);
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

extern "C" uint64_t timer_get_ticks(void)
{
    if (g_test_clock_set.load(std::memory_order_acquire))
        return g_test_clock_ms.load(std::memory_order_relaxed);
    return tavbase_os_monotonic_ms();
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

/* ---- texts, names and checksums ---------------------------------------- */

extern "C" const char *tavbase_basename(const char *path)
{
    if (!path || !*path)
        return nullptr;
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return *name ? name : nullptr;
}

extern "C" int get_ipaddr_by_host(const char *host, char *out)
{
    if (!host || !*host || !out)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1 && !tavbase_os_lookup_ipv4(host, &a))
        return 0;
    return inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) != nullptr;
}

extern "C" uint32_t velmar_crc32(const void *data, uint32_t length)
{
    if (!data || length == 0)
        return 0;
    return (uint32_t)crc32(0L, static_cast<const Bytef *>(data), length);
}

/* ---- watching a file -------------------------------------------------- */

extern "C" int tav_file_changed(tav_file_stamp *stamp, const char *path)
{
    tav_file_stamp now{};
    snprintf(now.path, sizeof now.path, "%s", path ? path : "");
    if (path)
        now.exists = tavbase_os_file_identity(path, &now) ? 1 : 0;
    now.seen = 1;
    bool same = stamp->seen && strcmp(stamp->path, now.path) == 0 &&
                stamp->exists == now.exists &&
                (!now.exists || (stamp->dev == now.dev && stamp->ino == now.ino &&
                                 stamp->size == now.size && stamp->mtime_sec == now.mtime_sec &&
                                 stamp->mtime_nsec == now.mtime_nsec));
    *stamp = now;
    return same ? 0 : 1;
}
