/*
 * tavbase.cpp - the smaller facilities of the base library: agent paths,
 * timers, dynamic modules, locks, file names, host-name lookup and CRC-32.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "agent/tavbase/tavbase_test.h"
#include "platform/linux/home.h"
#include "platform/win32.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>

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

/* Ticks are milliseconds of CLOCK_MONOTONIC. */
extern "C" uint64_t timer_get_ticks(void)
{
    if (g_test_clock_set.load(std::memory_order_acquire))
        return g_test_clock_ms.load(std::memory_order_relaxed);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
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

extern "C" void *dll_open(const char *file)
{
    char path[4096];
    if (!file || clt_module_path(file, path, sizeof path) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

extern "C" void *dll_get_addr(void *module, const char *symbol)
{
    void *p = module && symbol ? dlsym(module, symbol) : nullptr;
    if (!p)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

extern "C" void dll_close(void *module)
{
    if (module)
        dlclose(module);
}

/* ---- locks ------------------------------------------------------------- */

struct th_mutex {
    pthread_mutex_t m;
};

extern "C" int th_mutex_init(th_mutex_t *mutex)
{
    if (!mutex)
        return EINVAL;
    th_mutex *m = static_cast<th_mutex *>(malloc(sizeof *m));
    if (!m)
        return ENOMEM;
    int rc = pthread_mutex_init(&m->m, nullptr);
    if (rc != 0) {
        free(m);
        return rc;
    }
    *mutex = m;
    return 0;
}

extern "C" int th_mutex_lock(th_mutex_t *mutex)
{
    return mutex && *mutex ? pthread_mutex_lock(&(*mutex)->m) : EINVAL;
}

extern "C" int th_mutex_unlock(th_mutex_t *mutex)
{
    return mutex && *mutex ? pthread_mutex_unlock(&(*mutex)->m) : EINVAL;
}

extern "C" void th_mutex_destroy(th_mutex_t *mutex)
{
    if (!mutex || !*mutex)
        return;
    pthread_mutex_destroy(&(*mutex)->m);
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
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return *name ? name : nullptr;
}

extern "C" int get_ipaddr_by_host(const char *host, char *out)
{
    if (!host || !*host || !out)
        return 0;
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) == 1)
        return inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) != nullptr;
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

extern "C" int tav_file_changed(tav_file_stamp *stamp, const char *path)
{
    tav_file_stamp now{};
    snprintf(now.path, sizeof now.path, "%s", path ? path : "");
    struct stat st;
    if (path && stat(path, &st) == 0) {
        now.exists = 1;
        now.dev = (uint64_t)st.st_dev;
        now.ino = (uint64_t)st.st_ino;
        now.size = (uint64_t)st.st_size;
        now.mtime_sec = (int64_t)st.st_mtim.tv_sec;
        now.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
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
