/*
 * ctl_health.cpp - the health of clt-netctl status; see ctl_health.h.
 *
 * Failed: the module does not run although its switches want it to.
 * Degraded: it runs, but something it needs does not: capture, a sibling
 * module, reports that fail to be built or sent, the spool or the
 * collector.  The counters of failed
 * reports and of the spool never go back while the agent runs, so they are
 * judged on their rise over the window the agent keeps (window_add), not
 * on their sum.
 */
#include "agent/host/ctl_health.h"

#include <stddef.h>
#include <stdlib.h>

namespace {

unsigned long long number_of(const std::string &body, const std::string &key)
{
    return strtoull(body_value(body, key).c_str(), nullptr, 10);
}

void capture_reasons(const health_input &in, std::vector<std::string> *out)
{
    if (in.capture.code != 0) {
        out->push_back("capture: no statistics (etw_hdl answered \"" + in.capture.result + "\")");
        return;
    }
    if (body_value(in.capture.body, "source") != "none")
        return;
    std::string why = body_value(in.capture.body, "source_reason");
    std::string switches = body_value(in.agent.body, "switches");
    if (why.empty() && switches.find("etw 0") != std::string::npos)
        why = "the etw switch is 0 (config/module_switch.ini)";
    out->push_back("capture not running: " + (why.empty() ? std::string("no reason given") : why));
}

std::string before_window(const char *key)
{
    return std::string(key) + "_before_window";
}

/* The counters now, less what they were at the window's start. */
report_errors recent_errors(const health_input &in)
{
    report_errors r;
    r.window_s = (long)number_of(in.agent.body, "report_errors_window_s");
    for (int i = 0; i < WINDOW_KEYS; i++) {
        const ipc_reply &from = i < REPORT_ERROR_KEYS ? in.module_stats : in.upload;
        if (from.code != 0)
            continue;
        unsigned long long now = number_of(from.body, k_window_keys[i]);
        unsigned long long before = r.window_s ? number_of(in.agent.body, before_window(k_window_keys[i])) : 0;
        /* Below its sample, the counter is not the one sampled: all of it is new. */
        r.counts[i] = now >= before ? now - before : now;
    }
    return r;
}

std::string within(const report_errors &r)
{
    return r.window_s ? "in the last " + std::to_string(r.window_s) + " s" : "since the agent started";
}

/* "reports failing: 12 in the last 60 s (get_header_err)"; with more than
 * one counter each is named with its share. */
void report_reasons(const report_errors &r, std::vector<std::string> *out)
{
    unsigned long long total = 0;
    int failing = 0;
    std::string named, only;
    for (int i = 0; i < REPORT_ERROR_KEYS; i++) {
        if (!r.counts[i])
            continue;
        total += r.counts[i];
        failing++;
        only = k_window_keys[i];
        named += (named.empty() ? "" : ", ") + only + " " + std::to_string(r.counts[i]);
    }
    if (total)
        out->push_back("reports failing: " + std::to_string(total) + " " + within(r) + " (" +
                       (failing == 1 ? only : named) + ")");
}

void upload_reasons(const health_input &in, const report_errors &r, std::vector<std::string> *out)
{
    if (in.upload.code != 0)
        return;
    const std::string &b = in.upload.body;
    if (unsigned long long n = r.counts[REPORT_ERROR_KEYS])
        out->push_back("spool trouble: " + std::to_string(n) + " failed writes " + within(r) + " (spool_write_errors)");
    if (unsigned long long n = r.counts[REPORT_ERROR_KEYS + 1])
        out->push_back("spool trouble: " + std::to_string(n) + " reports dropped for room " + within(r) +
                       " (spool_limit_bytes " + body_value(b, "spool_limit_bytes") + ")");
    if (body_value(b, "collector") == "down") {
        std::string why = body_value(b, "collector_error");
        out->push_back("collector trouble: down" + (why.empty() ? std::string() : ": " + why));
    }
}

} // namespace

const char *const k_window_keys[WINDOW_KEYS] = {"get_header_err", "format_msg_err", "upload_err", "spool_write_errors",
                                                "spool_dropped"};

void window_add(std::vector<report_sample> *samples, const report_sample &s, int64_t window_ms)
{
    samples->push_back(s);
    size_t keep = 0;
    for (size_t i = samples->size(); i-- > 0;) {
        if (s.ms - (*samples)[i].ms >= window_ms) {
            keep = i;
            break;
        }
    }
    samples->erase(samples->begin(), samples->begin() + (ptrdiff_t)keep);
}

std::string window_status_lines(const std::vector<report_sample> &samples, int64_t now, int64_t window_ms)
{
    const report_sample *start = nullptr;
    for (size_t i = samples.size(); i-- > 0 && !start;)
        if (now - samples[i].ms >= window_ms)
            start = &samples[i];
    std::string lines = "report_errors_window_s: " + std::to_string(window_ms / 1000) + "\n";
    for (int i = 0; i < WINDOW_KEYS; i++)
        lines += before_window(k_window_keys[i]) + ": " + std::to_string(start ? start->counts[i] : 0) + "\n";
    return lines;
}

std::string body_value(const std::string &body, const std::string &key)
{
    const std::string head = key + ": ";
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        if (end - at >= head.size() && body.compare(at, head.size(), head) == 0)
            return body.substr(at + head.size(), end - at - head.size());
        at = end + 1;
    }
    return "";
}

health_view judge_health(const health_input &in)
{
    health_view v;
    std::string module = body_value(in.agent.body, "module");
    bool switched_off = module.find("switches are off") != std::string::npos;
    if (module != "running") {
        v.state = switched_off ? "degraded" : "failed";
        v.reasons.push_back("module " + (module.empty() ? std::string("state unknown") : module));
        return v;
    }
    capture_reasons(in, &v.reasons);
    std::string siblings = body_value(in.agent.body, "siblings");
    if (siblings.compare(0, 8, "missing ") == 0)
        v.reasons.push_back("sibling module " + siblings);
    v.recent = recent_errors(in);
    report_reasons(v.recent, &v.reasons);
    upload_reasons(in, v.recent, &v.reasons);
    v.state = v.reasons.empty() ? "ok" : "degraded";
    return v;
}
