/*
 * module_switch.cpp - the module-switch module zel_module_switch.1: the
 * switch block g_ms_conf, filled from config/module_switch.ini.
 *
 * [switch] valid, layout, netinfo, dns, etw; each defaults to 1 except
 * layout (0), and a missing file means all defaults.  Values are read with
 * strtol and stored as 16-bit, so 256 stays 256 (a reader that takes only
 * the low byte sees 0).  The switches go to the offsets that layout selects;
 * the other set is zeroed, so a reader that picks the wrong set sees "off"
 * rather than stale values.
 *
 * A watcher thread, started when the library loads, polls the file every
 * 200 ms and refills the block when its modification time, size or inode
 * changes (or it appears or vanishes).  The module reads the block while
 * it is being refilled: every store is a relaxed atomic store of one whole
 * field.  module_switch_stop() stops and joins the watcher (the block then
 * keeps its last values); unloading the library does the same on Linux.
 * On Windows the watcher keeps the library loaded until it is stopped, and
 * a process that ends leaves it as it is (platform/dll.h).
 *
 * The host drives two more entries from its own thread:
 *   module_switch_reload()   refills the block from the file now, so a
 *                            reload does not wait for the next poll;
 *   module_switch_hold(on)   while on, the block says valid with netinfo
 *                            and dns off (etw as the file has it), so the
 *                            module's main loop ends and its worker tears
 *                            down; off refills from the file again.  This
 *                            is how the host restarts the module's worker.
 * Refills from any of these threads are serialised by g_fill_lock.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/host/config_keys.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/switch_block.h"
#include "platform/dll.h"

extern "C" CLT_DLL_EXPORT switch_block g_ms_conf;
switch_block g_ms_conf;

#define SWITCH_INI "@/../config/module_switch.ini"
static const auto WATCH_PERIOD = std::chrono::milliseconds(200);

/* The watcher thread, its stop request and the pin that keeps the library
 * loaded while it runs, all guarded by g_watch_lock; started by the
 * library's constructor, stopped by module_switch_stop or the destructor.
 * The thread object lives on the heap: a process that ends on Windows
 * leaves it unjoined, and a std::thread destroyed unjoined would end the
 * process abnormally. */
static std::thread *g_watcher;
static void *g_watcher_pin;
static std::mutex g_watch_lock;
static std::condition_variable g_watch_wake;
static bool g_watch_stop;

/* Serialises refills (watcher, reload, hold); g_hold is read under it. */
static std::mutex g_fill_lock;
static bool g_hold;

struct switch_values {
    int32_t layout = 0;
    int16_t valid = 1, netinfo = 1, dns = 1, etw = 1;
};

static bool switch_path(char *out, size_t size)
{
    return dirutils_path_transform(SWITCH_INI, out, size) == 0;
}

/* [switch] KEY by the table of keys: the leading number, kept as 16 bits
 * (32 for layout); a missing file or key is its default. */
static long long read_value(ini_file *ini, const char *key)
{
    const char *text = ini ? ini_file_get(ini, "switch", key) : nullptr;
    return key_read(config_key_of("module_switch.ini", "switch", key), text).number;
}

static switch_values load_values(const char *path)
{
    switch_values v;
    ini_file *ini = ini_file_load(path);
    v.layout = (int32_t)read_value(ini, "layout");
    v.valid = (int16_t)read_value(ini, "valid");
    v.netinfo = (int16_t)read_value(ini, "netinfo");
    v.dns = (int16_t)read_value(ini, "dns");
    v.etw = (int16_t)read_value(ini, "etw");
    if (ini)
        ini_file_free(ini);
    return v;
}

static void store16(int16_t &field, int16_t value)
{
    std::atomic_ref<int16_t>(field).store(value, std::memory_order_relaxed);
}

/* The selected set first, then the selector, then the other set cleared:
 * a reader that follows the selector at any moment finds live values. */
static void fill_block(const switch_values &v)
{
    int16_t *sel[3], *other[3];
    int16_t *a[3] = {&g_ms_conf.netinfo_a, &g_ms_conf.dns_a, &g_ms_conf.etw_a};
    int16_t *b[3] = {&g_ms_conf.netinfo_b, &g_ms_conf.dns_b, &g_ms_conf.etw_b};
    for (int i = 0; i < 3; i++) {
        sel[i] = v.layout == 0 ? a[i] : b[i];
        other[i] = v.layout == 0 ? b[i] : a[i];
    }
    store16(*sel[0], v.netinfo);
    store16(*sel[1], v.dns);
    store16(*sel[2], v.etw);
    std::atomic_ref<int32_t>(g_ms_conf.layout).store(v.layout, std::memory_order_relaxed);
    for (int16_t *f : other)
        store16(*f, 0);
    std::atomic_ref<uint16_t>(g_ms_conf.valid).store((uint16_t)v.valid, std::memory_order_relaxed);
}

/* What the block is to hold for file values V: while the host holds the
 * module, netinfo and dns read off through a valid block, and etw reads as
 * the module would have read it (on when the file's block is not valid). */
static switch_values held(switch_values v)
{
    if (!g_hold)
        return v;
    if (v.valid == 0)
        v.etw = 1;
    v.valid = 1;
    v.netinfo = 0;
    v.dns = 0;
    return v;
}

/* Reads the file (defaults when it cannot be resolved) and fills the block. */
static void refill(void)
{
    char path[512];
    switch_values v = switch_path(path, sizeof path) ? load_values(path) : switch_values{};
    std::lock_guard<std::mutex> lock(g_fill_lock);
    fill_block(held(v));
}

extern "C" CLT_DLL_EXPORT void module_switch_reload(void)
{
    refill();
}

extern "C" CLT_DLL_EXPORT void module_switch_hold(int on)
{
    {
        std::lock_guard<std::mutex> lock(g_fill_lock);
        g_hold = on != 0;
    }
    refill();
}

static void watch_switch_file(void)
{
    char path[512] = "";
    /* What the watcher last saw of the file; touched by the watcher only. */
    tav_file_stamp seen{};
    std::unique_lock<std::mutex> lock(g_watch_lock);
    while (!g_watch_stop) {
        lock.unlock();
        /* The path is resolved afresh, so a changed "@" is followed too. */
        if (switch_path(path, sizeof path) && tav_file_changed(&seen, path))
            refill();
        lock.lock();
        g_watch_wake.wait_for(lock, WATCH_PERIOD, [] { return g_watch_stop; });
    }
}

static void start_watcher(void)
{
    std::lock_guard<std::mutex> lock(g_watch_lock);
    g_watch_stop = false;
    g_watcher_pin = clt_module_pin((const void *)&g_ms_conf);
    g_watcher = new std::thread(watch_switch_file);
}

static void stop_watcher(void)
{
    std::thread *watcher;
    void *pin;
    {
        std::lock_guard<std::mutex> lock(g_watch_lock);
        watcher = g_watcher;
        pin = g_watcher_pin;
        g_watcher = nullptr;
        g_watcher_pin = nullptr;
        g_watch_stop = true;
    }
    if (!watcher)
        return;
    g_watch_wake.notify_all();
    watcher->join();
    delete watcher;
    clt_module_unpin(pin);
}

/* Stops the watcher; the block keeps what it holds.  For a host or a test
 * that is about to unload the library. */
extern "C" CLT_DLL_EXPORT void module_switch_stop(void)
{
    stop_watcher();
}

/* Starts the watcher when the library is loaded and stops it when the
 * library is unloaded (on Windows, where the pin keeps it loaded while the
 * watcher runs, that is after module_switch_stop).  Defined after the
 * state it uses, so C++ builds that state first and destroys it last. */
struct switch_watcher_owner {
    switch_watcher_owner()
    {
        /* Filled before anyone can look the block up. */
        refill();
        start_watcher();
    }
    ~switch_watcher_owner()
    {
        if (!clt_process_exiting())
            stop_watcher();
    }
};
static switch_watcher_owner g_watcher_owner;
