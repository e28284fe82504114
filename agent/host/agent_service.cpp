/*
 * agent_service.cpp - what the host tells the service manager (host_os.h's
 * host_notify): READY=1 once the module's first capture runs, STOPPING=1
 * when it is told to stop, and WATCHDOG=1 while the module's worker shows
 * progress.
 *
 * Ready.  The module enables capture in its worker's first iteration; the
 * capture stand-in answers etw_capture_runs once its source is open, or
 * that it refused to start one (a bad source).  A start in which capture
 * does not even begin (switches off, the module failing) is ready all the
 * same after SERVICE_READY_WAIT_MS: the
 * service is up and says what is wrong in clt-netctl status, which a
 * start that never ends would hide.
 *
 * Watchdog.  The worker's event loop writes the module's heartbeat
 * (var/run/keepalive_clt_net: "UNIX_SECONDS TIMEOUT") every 30 s; while
 * the module runs, the watchdog is fed only as long as that heartbeat is
 * younger than its own time-out, so a worker stuck anywhere stops the
 * feeding and the service manager restarts the agent.  A module stopped by
 * its switches has no worker to watch: the host's own loop feeds it.
 *
 * Main thread only.
 */
#include <stdio.h>
#include <time.h>

#include <string>

#include "agent/host/agent_host.h"
#include "agent/host/host_os.h"
#include "agent/tavbase/tavbase.h"

namespace {

/* The longest a start waits for capture before it says ready anyway. */
constexpr int64_t SERVICE_READY_WAIT_MS = 10000;
/* How often readiness is looked at while it is awaited. */
constexpr int64_t SERVICE_READY_POLL_MS = 50;

#define ETW_MODULE "zel_etw.2.dll"
#define KEEPALIVE_FILE "/var/run/keepalive_clt_net"

typedef int32_t (*capture_runs_fn)(void);

struct service_state {
    bool ready = false;
    int64_t ready_by = 0;       /* monotonic ms: ready at the latest then */
    int64_t watchdog_ms = 0;    /* the manager's period; 0: none */
    int64_t next_feed = 0;
    capture_runs_fn capture_runs = nullptr;
    bool bound = false;
};
service_state g_service;

/* 1 capture runs, -1 it was refused, 0 not yet (or no capture module). */
int capture_state(void)
{
    if (!g_service.bound) {
        g_service.bound = true;
        /* Kept open for the agent's life: the capture module stays loaded
         * beside the network module anyway. */
        void *etw = dll_open(ETW_MODULE);
        if (etw)
            g_service.capture_runs = (capture_runs_fn)dll_get_addr(etw, "etw_capture_runs");
    }
    return g_service.capture_runs ? g_service.capture_runs() : 0;
}

void say_ready(const char *status)
{
    g_service.ready = true;
    host_notify(("READY=1\nSTATUS=" + std::string(status)).c_str());
}

/* Whether the module's worker wrote its heartbeat within its time-out. */
bool worker_alive(void)
{
    if (!module_running())
        return true;
    FILE *f = fopen((g_agent.root + KEEPALIVE_FILE).c_str(), "r");
    if (!f)
        return true; /* not registered yet: the worker is still starting */
    long long beat = 0;
    int timeout = 0;
    bool read = fscanf(f, "%lld %d", &beat, &timeout) == 2;
    fclose(f);
    return !read || timeout <= 0 || (long long)time(nullptr) - beat <= timeout;
}

} // namespace

void service_start(int64_t now)
{
    g_service.ready_by = now + SERVICE_READY_WAIT_MS;
    g_service.watchdog_ms = host_watchdog_ms();
    g_service.next_feed = now;
}

int64_t service_tick(int64_t now)
{
    if (!g_service.ready) {
        int capture = capture_state();
        if (capture > 0)
            say_ready("capture runs");
        else if (capture < 0)
            say_ready("up, but capture was refused: see clt-netctl status");
        else if (now >= g_service.ready_by)
            say_ready("up, but capture does not run: see clt-netctl status");
    }
    int64_t next = g_service.ready ? INT64_MAX : now + SERVICE_READY_POLL_MS;
    if (g_service.watchdog_ms > 0) {
        if (now >= g_service.next_feed) {
            if (worker_alive())
                host_notify("WATCHDOG=1");
            g_service.next_feed = now + g_service.watchdog_ms / 2;
        }
        next = next < g_service.next_feed ? next : g_service.next_feed;
    }
    return next;
}

void service_stopping(void)
{
    host_notify("STOPPING=1");
}
