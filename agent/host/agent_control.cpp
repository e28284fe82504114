/*
 * agent_control.cpp - "agent_hdl", the host's own handler set on the IPC
 * channel beside the module's "clt_hdl" (the protocol is in agent_hdl.h).
 *
 * The status is written on the IPC thread from state that is read-only
 * after start or atomic.  Reload and restart belong to the main thread,
 * which owns the module and the configuration: the handler queues the
 * request, wakes the main thread (host_wake_raise) and waits, bounded,
 * for the answer.  A request is shared between both threads, so a handler
 * that gave up waiting leaves nothing dangling.
 *
 * State: the queue and the stopping flag, under g_queue_lock; the main
 * thread's wake-up is host_os.h's.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent/host/agent_hdl.h"
#include "agent/host/agent_host.h"
#include "agent/host/host_os.h"
#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"

namespace {

struct control_request {
    int command = 0;
    bool done = false;
    bool ok = false;
    std::string text;
};

std::mutex g_queue_lock;
std::condition_variable g_queue_done;
std::deque<std::shared_ptr<control_request>> g_queue;
bool g_stopping;

int reply(void *conn, void *request, uint32_t id, bool ok, const char *fail_text)
{
    const char *text = ok ? "recv_succ" : fail_text;
    return tav_ipc_response(conn, request, id, ok ? 0 : 1, text, (uint32_t)strlen(text));
}

std::string uptime_text(int64_t ms)
{
    long long s = ms / 1000;
    char text[64];
    snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24,
             s / 60 % 60, s % 60);
    return text;
}

/* The modules the network module binds beside it, by the names it asks
 * for them (include/plugins/, src/etw_event_impl.cpp). */
const char *const k_siblings[] = {"zel_etw.2.dll", "zel_host_state.3.dll", "zel_cap_process.4.dll",
                                  "zel_upload2mgr.2.dll", "zel_module_switch.1.dll"};

/* "all loaded", or "missing NAME, NAME" for those that do not load. */
std::string siblings_text(void)
{
    std::string missing;
    for (const char *name : k_siblings) {
        void *m = dll_open(name);
        if (m)
            dll_close(m);
        else
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    return missing.empty() ? "all loaded" : "missing " + missing;
}

int status_handler(void *conn, void *request, uint32_t id)
{
    char started[32];
    struct tm tm;
    localtime_r(&g_agent.started, &tm);
    strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &tm);
    const std::string &root = g_agent.root;
    /* status_output takes the base library's dialect: %s and %d only. */
    status_output("agent", "pid: %d\nstarted: %s\nuptime: %s\n", (int)g_agent.pid, started,
                  uptime_text(host_now_ms() - g_agent.started_ms).c_str());
    status_output("agent", "root: %s\nbin: %s\nconfig: %s/config\n", root.c_str(),
                  g_agent.bin.c_str(), root.c_str());
    status_output("agent", "log: %s/var/log/agent/clt_net/clt_net.log\nspool: %s/var/spool/upload2mgr\n",
                  root.c_str(), root.c_str());
    status_output("agent", "module: %s\nswitches: %s\n", module_state_text().c_str(),
                  module_switches_text().c_str());
    status_output("agent", "init_interval: %d\nmodule_restarts: %d\n", (int)g_init_interval.load(),
                  module_restart_count());
    status_output("agent", "siblings: %s\n", siblings_text().c_str());
    status_output("agent", "%s", health_status_lines().c_str());
    return reply(conn, request, id, true, nullptr);
}

/* Queues COMMAND for the main thread and waits for it. */
std::shared_ptr<control_request> run_on_main(int command)
{
    auto req = std::make_shared<control_request>();
    req->command = command;
    std::unique_lock<std::mutex> lock(g_queue_lock);
    if (g_stopping) {
        req->text = "the agent is stopping";
        return req;
    }
    g_queue.push_back(req);
    host_wake_raise();
    if (!g_queue_done.wait_for(lock, std::chrono::milliseconds(AGENT_CMD_MAX_WAIT_MS),
                               [&] { return req->done; }))
        req->text = "the agent did not answer in time";
    return req;
}

int command_handler(void *conn, void *request, uint32_t id, int32_t command)
{
    if (command != AGENT_CMD_RELOAD && command != AGENT_CMD_RESTART_MODULE && command != AGENT_CMD_CONFIG)
        return reply(conn, request, id, false, "error cmd");
    std::shared_ptr<control_request> req = run_on_main(command);
    std::lock_guard<std::mutex> lock(g_queue_lock);
    status_output("agent", "%s\n", req->text.c_str());
    const char *failed = command == AGENT_CMD_RELOAD ? "reload failed"
                         : command == AGENT_CMD_CONFIG ? "config failed"
                                                       : "restart failed";
    return reply(conn, request, id, req->done && req->ok, failed);
}

} // namespace

int control_start(void)
{
    ipc_handler_set set = {status_handler, nullptr, command_handler, nullptr};
    return reg_ipc_handler(AGENT_HDL_NAME, &set);
}

void control_run_pending(void)
{
    host_wake_drain();
    for (;;) {
        std::shared_ptr<control_request> req;
        {
            std::lock_guard<std::mutex> lock(g_queue_lock);
            if (g_queue.empty())
                return;
            req = g_queue.front();
            g_queue.pop_front();
        }
        std::string text;
        bool ok = true;
        if (req->command == AGENT_CMD_RELOAD) {
            text = reload_config("clt-netctl reload");
        } else if (req->command == AGENT_CMD_CONFIG) {
            text = config_in_effect();
        } else {
            ok = module_restart(&text);
            host_say(ok ? LOG_INFO : LOG_WARNING, "restart-module: %s", text.c_str());
        }
        std::lock_guard<std::mutex> lock(g_queue_lock);
        req->text = text;
        req->ok = ok;
        req->done = true;
        g_queue_done.notify_all();
    }
}

void control_stop(void)
{
    {
        std::lock_guard<std::mutex> lock(g_queue_lock);
        g_stopping = true;
        for (auto &req : g_queue) {
            req->text = "the agent is stopping";
            req->done = true;
        }
        g_queue.clear();
        g_queue_done.notify_all();
    }
    unreg_ipc_handler();
}
