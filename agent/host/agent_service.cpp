/*
 * agent_service.cpp - what the host tells the service manager (host_os.h's
 * host_notify): READY=1 once the module's first capture runs or will not
 * begin, a STATUS= text of what capture does, STOPPING=1 when it is told to
 * stop, and WATCHDOG=1 while the module's worker shows progress.
 *
 * Ready.  The module enables capture in its worker's first iteration; the
 * capture stand-in answers etw_capture_runs once its source is open, or
 * that it refused to start one (a bad source), or that the module withdrew
 * its callback (its worker ended).  Where the host
 * can tell that capture will not begin (the capture refused, the module's
 * worker gone, no capture module, the switches or the initialiser of
 * module_capture_blocked) it is ready at once, with a STATUS= text saying
 * why: the service is up and says what is wrong in clt-netctl status,
 * which a start that never ends would hide.  SERVICE_READY_WAIT_MS bounds
 * the wait where nothing tells.  Afterwards the STATUS= text follows what
 * capture does, looked at every SERVICE_STATUS_POLL_MS.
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
/* How often readiness is looked at while it is awaited, and the state of
 * capture once the service is ready. */
constexpr int64_t SERVICE_READY_POLL_MS = 50;
constexpr int64_t SERVICE_STATUS_POLL_MS = 1000;

/* etw_capture_runs: capture runs, it was refused, the module withdrew its
 * callback; 0 is none of these yet (or no such export). */
enum { CAPTURE_RUNS = 1, CAPTURE_REFUSED = -1, CAPTURE_WITHDRAWN = -2 };

#define ETW_MODULE "zel_etw.2.dll"
#define KEEPALIVE_FILE "/var/run/keepalive_clt_net"

typedef int32_t (*capture_runs_fn)(void);

struct service_state {
    bool ready = false;
    int64_t ready_by = 0;       /* monotonic ms: ready at the latest then */
    std::string status;         /* the STATUS= text said last */
    int64_t next_status = 0;
    int64_t watchdog_ms = 0;    /* the manager's period; 0: none */
    int64_t next_feed = 0;
    bool etw_loaded = false;
    capture_runs_fn capture_runs = nullptr;
    bool bound = false;
};
service_state g_service;

/* etw_capture_runs' answer; 0 also without a capture module or its export. */
int capture_state(void)
{
    if (!g_service.bound) {
        g_service.bound = true;
        /* Kept open for the agent's life: the capture module stays loaded
         * beside the network module anyway. */
        void *etw = dll_open(ETW_MODULE);
        g_service.etw_loaded = etw != nullptr;
        if (etw)
            g_service.capture_runs = (capture_runs_fn)dll_get_addr(etw, "etw_capture_runs");
    }
    return g_service.capture_runs ? g_service.capture_runs() : 0;
}

/* The STATUS= text of capture as it stands; empty while it may still
 * begin and nothing says otherwise. */
std::string capture_status(void)
{
    int capture = capture_state();
    if (capture == CAPTURE_RUNS)
        return "capture runs";
    if (capture == CAPTURE_REFUSED)
        return "up, but capture was refused: see clt-netctl status";
    if (!g_service.etw_loaded)
        return "up, but there is no capture module (" ETW_MODULE ")";
    std::string blocked = module_capture_blocked();
    if (!blocked.empty())
        return "up, but " + blocked;
    if (capture == CAPTURE_WITHDRAWN)
        return "up, but the module's worker ended: see clt-netctl status";
    return "";
}

/* READY=1 with the first text, then each text that differs. */
void say_status(const std::string &status)
{
    if (g_service.ready && status == g_service.status)
        return;
    host_notify(((g_service.ready ? "" : "READY=1\n") + std::string("STATUS=") + status).c_str());
    g_service.ready = true;
    g_service.status = status;
}

/* Until ready: ready once capture runs or will not begin, at the latest
 * at ready_by.  Then the status follows capture. */
void follow_capture(int64_t now)
{
    std::string status = capture_status();
    if (status.empty() && (g_service.ready || now >= g_service.ready_by))
        status = "up, but capture does not run: see clt-netctl status";
    if (!status.empty())
        say_status(status);
    g_service.next_status = now + (g_service.ready ? SERVICE_STATUS_POLL_MS : SERVICE_READY_POLL_MS);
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
    g_service.next_status = now;
    g_service.watchdog_ms = host_watchdog_ms();
    g_service.next_feed = now;
}

int64_t service_tick(int64_t now)
{
    if (now >= g_service.next_status)
        follow_capture(now);
    int64_t next = g_service.next_status;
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
