/*
 * ctl_health.h - the health that clt-netctl status states first: ok,
 * degraded or failed, with every reason, judged from the replies of the
 * agent (agent_hdl status), the capture module (etw_hdl stats), the
 * network module (clt_hdl stats) and the upload module (upl_hdl stats).
 * Functions of texts only.
 */
#ifndef CLT_CTL_HEALTH_H
#define CLT_CTL_HEALTH_H

#include <stdint.h>

#include <string>
#include <vector>

#include "agent/host/ctl_format.h"

/* The counters the health judges on their rise over a window, in the
 * order its reasons name them: first the module's reports that failed
 * (clt_hdl stats), then the reports the spool could not keep (upl_hdl
 * stats). */
constexpr int WINDOW_KEYS = 5;
constexpr int REPORT_ERROR_KEYS = 3; /* the module's: the first three */
extern const char *const k_window_keys[WINDOW_KEYS];

/* How much each rose within the window, or since the agent started
 * (window_s 0) when the agent keeps no window (one of before). */
struct report_errors {
    long window_s = 0;
    unsigned long long counts[WINDOW_KEYS] = {};
};

struct health_view {
    std::string state;                /* "ok", "degraded" or "failed" */
    std::vector<std::string> reasons; /* empty when ok */
    report_errors recent;             /* 0 for a reply that did not answer */
};

/* The replies as status asks for them, the agent's answered with result 0;
 * another reply that is absent or not result 0 counts as "no statistics"
 * (upl_hdl's absence alone says nothing: older upload modules serve none). */
struct health_input {
    ipc_reply agent, capture, module_stats, upload;
};

health_view judge_health(const health_input &in);

/* ---- the window of the report errors, kept by the agent ---------------
 * The agent asks the module's statistics every few seconds and keeps
 * samples of these counters, so that its status can tell what they were
 * at the window's start: a burst of failures ages out of the health a
 * window after it ended.  The counters count from 0 at the agent's start
 * and never go back. */
struct report_sample {
    int64_t ms = 0; /* monotonic */
    unsigned long long counts[WINDOW_KEYS] = {};
};

/* Adds S (the newest) to SAMPLES, then keeps only what the window of
 * WINDOW_MS still needs: the samples younger than the window and the newest
 * one at least that old. */
void window_add(std::vector<report_sample> *samples, const report_sample &s, int64_t window_ms);

/* The agent status lines of the window at NOW: "report_errors_window_s:
 * W", then "KEY_before_window: N" for each counter, N from the newest
 * sample at least WINDOW_MS old, 0 when there is none yet (the agent is
 * younger than the window). */
std::string window_status_lines(const std::vector<report_sample> &samples, int64_t now, int64_t window_ms);

/* The value of "KEY: VALUE" in BODY; empty when there is none. */
std::string body_value(const std::string &body, const std::string &key);

#endif
