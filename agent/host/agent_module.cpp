/*
 * agent_module.cpp - the host's hold on the network module: loading it,
 * calling its initialiser, telling whether it runs, and restarting its
 * worker.
 *
 * The module stops its worker only when its netinfo and dns switches both
 * read off, and copies both into its pipelines' flags when a worker starts;
 * so a restart holds both switches off through the module-switch module's
 * module_switch_hold, waits until the module's IPC set "clt_hdl" is gone
 * (the last thing its tear-down does with the IPC library), releases the
 * hold and calls zel_clt_net_init until the new worker has registered
 * "clt_hdl" again.  Every wait is bounded.
 *
 * The bindings are made by module_load on the main thread before the IPC
 * thread can ask anything; after that they are only read.  The main thread
 * makes every call of zel_clt_net_init; the state texts are also asked for
 * on the IPC thread, hence the atomics.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/host/agent_host.h"
#include "agent/host/host_os.h"
#include "agent/ipc/ipc_registry.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/switch_block.h"
#include "platform/home.h"

namespace {

/* How long a restart waits for the old worker to tear down.  Its main loop
 * looks at the switches at the end of an iteration, and an iteration waits
 * up to 5 s for an event when none comes. */
constexpr int64_t RESTART_STOP_MS = 15000;
/* How long the agent's stop waits for the worker's tear-down: one
 * iteration of its main loop (up to 5 s on an empty ring), then the
 * tear-down itself. */
constexpr int64_t MODULE_EXIT_STOP_MS = 8000;
/* How long it waits for the new worker to register its IPC set. */
constexpr int64_t RESTART_START_MS = 10000;
/* Step of both waits. */
constexpr int RESTART_POLL_MS = 20;
/* While the old worker finishes its tear-down the initialiser still says
 * "already running"; it is called again after this long. */
constexpr int64_t RESTART_INIT_RETRY_MS = 200;

typedef int32_t (*module_init_fn)(void);
typedef void (*switch_hold_fn)(int);
typedef void (*switch_reload_fn)(void);

/* Bound once by module_load; read-only afterwards. */
module_init_fn g_init;
switch_block *g_block;
switch_hold_fn g_hold;
switch_reload_fn g_switch_reload;

/* For the status text: the last result of zel_clt_net_init, and how many
 * restarts succeeded. */
std::atomic<int32_t> g_last_init{0};
std::atomic<int> g_restarts{0};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Polls COND until it holds or TIMEOUT_MS passed. */
template <typename Cond> bool wait_until(int64_t timeout_ms, Cond cond)
{
    int64_t end = host_now_ms() + timeout_ms;
    while (!cond()) {
        if (host_now_ms() >= end)
            return false;
        sleep_ms(RESTART_POLL_MS);
    }
    return true;
}

struct switch_reading {
    bool bound = false;
    int valid = 1, netinfo = 1, dns = 1, etw = 1;
};

/* The block as the module reads it (relaxed, a field at a time). */
switch_reading read_switches(void)
{
    switch_reading r;
    if (!g_block)
        return r;
    r.bound = true;
    r.valid = std::atomic_ref<uint16_t>(g_block->valid).load(std::memory_order_relaxed);
    if (!r.valid) {
        r.netinfo = r.dns = r.etw = 1; /* the module reads every switch as on */
        return r;
    }
    bool second = std::atomic_ref<int32_t>(g_block->layout).load(std::memory_order_relaxed) != 0;
    r.netinfo = std::atomic_ref<int16_t>(second ? g_block->netinfo_b : g_block->netinfo_a).load(std::memory_order_relaxed);
    r.dns = std::atomic_ref<int16_t>(second ? g_block->dns_b : g_block->dns_a).load(std::memory_order_relaxed);
    r.etw = std::atomic_ref<int16_t>(second ? g_block->etw_b : g_block->etw_a).load(std::memory_order_relaxed);
    return r;
}

/* The initialiser's own test: both switches off, by their low bytes. */
bool switches_both_off(const switch_reading &r)
{
    return r.bound && r.valid && (r.netinfo & 0xff) == 0 && (r.dns & 0xff) == 0;
}

/* The module-switch module is the module's sibling; opened by the same
 * name it binds, so both share one loaded copy and one block. */
void bind_switch_module(void)
{
    void *sw = dll_open("zel_module_switch.1.dll");
    if (!sw) {
        host_say(LOG_WARNING, "no module-switch module (%s/zel_module_switch.1" CLT_MODULE_SUFFIX "): "
                 "every switch reads on, restart-module is not available", g_agent.bin.c_str());
        return;
    }
    g_block = (switch_block *)dll_get_addr(sw, "g_ms_conf");
    g_hold = (switch_hold_fn)dll_get_addr(sw, "module_switch_hold");
    g_switch_reload = (switch_reload_fn)dll_get_addr(sw, "module_switch_reload");
}

/* The upload stand-in is loaded by the module at its first report; the
 * host loads it at start (by the name the module binds, so both share one
 * copy), so that its statistics answer and its forwarder sends what the
 * spool holds before anything new is reported. */
void bind_upload_module(void)
{
    void *up = dll_open("zel_upload2mgr.2.dll");
    if (!up) {
        host_say(LOG_WARNING, "no upload module (%s/zel_upload2mgr.2" CLT_MODULE_SUFFIX "): no reports are kept",
                 g_agent.bin.c_str());
        return;
    }
    if (auto start = (void (*)(void))dll_get_addr(up, "upload2mgr_start"))
        start();
}

/* Calls the initialiser until the new worker's IPC set is there. */
bool start_worker(std::string *report)
{
    int64_t end = host_now_ms() + RESTART_START_MS;
    while (!module_running()) {
        if (host_now_ms() >= end) {
            char text[160];
            snprintf(text, sizeof text,
                     "the module did not start within %lld s (zel_clt_net_init returned %d; "
                     "its log says why)",
                     (long long)(RESTART_START_MS / 1000), (int)g_last_init.load());
            *report += text;
            return false;
        }
        module_init();
        wait_until(RESTART_INIT_RETRY_MS, [] { return module_running(); });
    }
    return true;
}

} // namespace

bool module_load(std::string *error)
{
    std::string path = g_agent.bin + "/" + CLT_MODULE_FILE;
    std::string why;
    void *module = host_open_module(path, &why);
    if (!module) {
        *error = "cannot load the module " + path + ": " + why;
        return false;
    }
    g_init = (module_init_fn)host_module_symbol(module, "zel_clt_net_init");
    if (!g_init) {
        *error = path + " has no zel_clt_net_init";
        host_close_module(module);
        return false;
    }
    bind_switch_module();
    bind_upload_module();
    return true;
}

int32_t module_init(void)
{
    /* A worker that starts reads its files now: they are what is in effect. */
    bool was_running = module_running();
    int32_t rc = g_init();
    if (rc == 0 && !was_running)
        reload_module_started();
    g_last_init.store(rc);
    if (rc != 0)
        host_say(LOG_ERROR, "zel_clt_net_init returned %d", (int)rc);
    return rc;
}

bool module_running(void)
{
    ipc_registry_entry *entry = ipc_registry_acquire("clt_hdl", nullptr);
    if (!entry)
        return false;
    ipc_registry_release(entry);
    return true;
}

bool module_restart(std::string *report)
{
    report->clear();
    if (!g_hold) {
        *report = "restart-module needs module_switch_hold of " + g_agent.bin +
                  "/zel_module_switch.1" CLT_MODULE_SUFFIX ", which is missing";
        return false;
    }
    int64_t began = host_now_ms();
    bool was_running = module_running();
    if (was_running) {
        g_hold(1);
        bool stopped = wait_until(RESTART_STOP_MS, [] { return !module_running(); });
        g_hold(0);
        if (!stopped) {
            char text[160];
            snprintf(text, sizeof text, "the module's worker did not stop within %lld s; "
                     "it runs on as before", (long long)(RESTART_STOP_MS / 1000));
            *report = text;
            return false;
        }
        char text[96];
        snprintf(text, sizeof text, "the module's worker stopped after %.1f s; ",
                 (double)(host_now_ms() - began) / 1000.0);
        *report = text;
    } else {
        *report = "the module was not running; ";
    }
    if (switches_both_off(read_switches())) {
        *report += "it stays stopped: netinfo and dns are both off in config/module_switch.ini";
        return false;
    }
    if (!start_worker(report))
        return false;
    g_restarts.fetch_add(1);
    char text[96];
    snprintf(text, sizeof text, "it started again (%.1f s in all)",
             (double)(host_now_ms() - began) / 1000.0);
    *report += text;
    return true;
}

/* Written to the log (while it is open) and to standard output. */
void say_at_exit(int level, const char *format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("clt-net-agent: %s\n", text);
    fflush(stdout);
    error_output(level, __FILE_NAME__, __LINE__, "clt-net-agent: %s", text);
}

void module_stop_for_exit(void)
{
    /* The log is the worker's, open from its start to the end of its
     * tear-down. */
    if (!autolog_is_open())
        return;
    if (!g_hold) {
        say_at_exit(LOG_WARNING, "the module's worker cannot be stopped (no module_switch_hold): "
                    "the agent leaves without its tear-down");
        autolog_flush();
        return;
    }
    int64_t began = host_now_ms();
    g_hold(1);
    if (!wait_until(MODULE_EXIT_STOP_MS, [] { return !autolog_is_open(); })) {
        say_at_exit(LOG_WARNING, "the module's worker did not stop within %lld s: the agent leaves "
                    "without its tear-down", (long long)(MODULE_EXIT_STOP_MS / 1000));
        autolog_flush();
        return;
    }
    printf("clt-net-agent: the module's worker stopped after %.1f s\n",
           (double)(host_now_ms() - began) / 1000.0);
    fflush(stdout);
}

bool module_switches_reload(void)
{
    if (!g_switch_reload)
        return false;
    g_switch_reload();
    return true;
}

std::string module_state_text(void)
{
    if (module_running())
        return "running";
    if (switches_both_off(read_switches()))
        return "stopped: the netinfo and dns switches are off (config/module_switch.ini)";
    char text[160];
    int32_t rc = g_last_init.load();
    if (rc != 0)
        snprintf(text, sizeof text, "stopped: zel_clt_net_init returned %d", (int)rc);
    else
        snprintf(text, sizeof text, "stopped: the module's log says why; the host calls "
                 "zel_clt_net_init again every %ld s", g_init_interval.load());
    return text;
}

std::string module_capture_blocked(void)
{
    switch_reading r = read_switches();
    if (switches_both_off(r))
        return "the module does not run: the netinfo and dns switches are off (config/module_switch.ini)";
    int32_t rc = g_last_init.load();
    if (rc != 0 && !module_running())
        return "the module does not run: zel_clt_net_init returned " + std::to_string(rc);
    if (r.etw == 0)
        return "capture is off: the etw switch is 0 (config/module_switch.ini)";
    return "";
}

std::string module_switches_text(void)
{
    switch_reading r = read_switches();
    char text[128];
    snprintf(text, sizeof text, "netinfo %d, dns %d, etw %d%s", r.netinfo, r.dns, r.etw,
             !r.bound ? " (no module-switch module: all read on)"
             : !r.valid ? " (valid = 0: all read on)" : "");
    return text;
}

int module_restart_count(void)
{
    return g_restarts.load();
}
