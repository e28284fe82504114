/*
 * agent_rounds.cpp - what the agent's own background threads share (the
 * metrics file, the health's window): rounds on a thread of their own
 * until told to stop, and asking the agent's own IPC socket as any client
 * asks it.
 */
#include "agent/host/agent_host.h"
#include "agent/host/ctl_os.h"
#include "platform/home.h"

namespace {

void run_rounds(agent_rounds *r, const std::function<int64_t(void)> &round)
{
    std::unique_lock<std::mutex> lock(r->lock);
    while (!r->stop) {
        lock.unlock();
        int64_t wait_ms = round();
        lock.lock();
        r->wake.wait_for(lock, std::chrono::milliseconds(wait_ms), [r] { return r->stop; });
    }
}

} // namespace

void rounds_start(agent_rounds *r, std::function<int64_t(void)> round)
{
    std::lock_guard<std::mutex> lock(r->lock);
    r->stop = false;
    r->thread = std::thread(run_rounds, r, std::move(round));
}

void rounds_stop(agent_rounds *r)
{
    {
        std::lock_guard<std::mutex> lock(r->lock);
        r->stop = true;
        r->wake.notify_all();
    }
    if (r->thread.joinable())
        r->thread.join();
}

bool ask_own_agent(const std::vector<std::string> &requests, int timeout_ms, std::string *raw, std::string *why)
{
    clt_agent_paths paths;
    if (clt_find_agent(g_agent.root.c_str(), &paths) != 0) {
        *why = "no agent root at " + g_agent.root;
        return false;
    }
    std::string text;
    for (const std::string &line : requests)
        text += line + "\n";
    bool complete = false;
    return ctl_exchange(paths, text, requests.size(), timeout_ms, raw, &complete, why) == 0;
}
