/*
 * agent_health.cpp - the samples of the report errors that the health's
 * window needs (ctl_health.h, window_add): every REPORT_SAMPLE_MS the
 * statistics of the module and of the upload module, asked over the
 * agent's own IPC socket as any client asks them (the modules have no other
 * way out for them), and kept for REPORT_WINDOW_MS.  The agent's status
 * then says what the counters were at the window's start, so every
 * clt-netctl status judges on the same window, however often it is asked.
 *
 * A round that gets no reply (the module not running, the reply late)
 * keeps nothing: the window then reaches back to the last sample taken,
 * which at worst counts more than the window, never less.
 *
 * State: the samples, under g_lock; the sampler's rounds
 * (agent_rounds.cpp), started and stopped by the main thread.
 */
#include <errno.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/host/agent_host.h"
#include "agent/host/ctl_format.h"
#include "agent/host/ctl_health.h"

namespace {

/* The window status judges failed and dropped reports on, and how often it
 * is sampled: a burst ages out 60 to 65 s after it ended. */
constexpr int64_t REPORT_WINDOW_MS = 60000;
constexpr int64_t REPORT_SAMPLE_MS = 5000;
/* How long one round waits for the replies. */
constexpr int REPORT_ASK_MS = 2000;

agent_rounds g_rounds;
std::mutex g_lock; /* the samples */
std::vector<report_sample> g_samples;

/* The counters now; false when the module did not answer its own (the
 * spool's count 0 when the upload module does not answer). */
bool sample_now(report_sample *s)
{
    std::string raw, why;
    if (!ask_own_agent({"clt_hdl stats", "upl_hdl stats"}, REPORT_ASK_MS, &raw, &why))
        return false;
    std::vector<ipc_reply> replies = split_replies(raw);
    if (replies.size() < 2 || replies[0].code != 0)
        return false;
    for (int i = 0; i < WINDOW_KEYS; i++) {
        const ipc_reply &from = replies[i < REPORT_ERROR_KEYS ? 0 : 1];
        if (from.code != 0)
            continue;
        std::string value = body_value(from.body, k_window_keys[i]);
        errno = 0;
        if (!all_digits(value, 20) || (s->counts[i] = strtoull(value.c_str(), nullptr, 10), errno != 0))
            return false;
    }
    s->ms = host_now_ms();
    return true;
}

/* One round: a sample kept, if the module answered; the milliseconds
 * until the next. */
int64_t sample_round(void)
{
    report_sample s;
    if (sample_now(&s)) {
        std::lock_guard<std::mutex> lock(g_lock);
        window_add(&g_samples, s, REPORT_WINDOW_MS);
    }
    return REPORT_SAMPLE_MS;
}

} // namespace

void health_start(void)
{
    rounds_start(&g_rounds, sample_round);
}

void health_stop(void)
{
    rounds_stop(&g_rounds);
}

std::string health_status_lines(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return window_status_lines(g_samples, host_now_ms(), REPORT_WINDOW_MS);
}
