/*
 * ctl_health.cpp - the health of clt-netctl status; see ctl_health.h.
 *
 * Failed: the module does not run although its switches want it to.  Degraded: it runs, but something
 * it needs does not: capture, a sibling module, reports that fail to be
 * built or sent, the spool or the collector.  Counters are the module's
 * since its worker started (a restart-module starts them again).
 */
#include "agent/host/ctl_health.h"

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

void report_reasons(const health_input &in, std::vector<std::string> *out)
{
    if (in.module_stats.code != 0)
        return;
    std::string failing;
    for (const char *key : {"get_header_err", "format_msg_err", "upload_err"}) {
        unsigned long long n = number_of(in.module_stats.body, key);
        if (n > 0)
            failing += (failing.empty() ? "" : ", ") + std::string(key) + " " + std::to_string(n);
    }
    if (!failing.empty())
        out->push_back("reports failing: " + failing);
}

void upload_reasons(const health_input &in, std::vector<std::string> *out)
{
    if (in.upload.code != 0)
        return;
    const std::string &b = in.upload.body;
    if (unsigned long long n = number_of(b, "spool_write_errors"))
        out->push_back("spool trouble: " + std::to_string(n) + " failed writes (spool_write_errors)");
    if (unsigned long long n = number_of(b, "spool_dropped"))
        out->push_back("spool trouble: " + std::to_string(n) + " reports dropped for room (spool_limit_bytes " +
                       body_value(b, "spool_limit_bytes") + ")");
    if (body_value(b, "collector") == "down") {
        std::string why = body_value(b, "collector_error");
        out->push_back("collector trouble: down" + (why.empty() ? std::string() : ": " + why));
    }
}

} // namespace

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
    report_reasons(in, &v.reasons);
    upload_reasons(in, &v.reasons);
    v.state = v.reasons.empty() ? "ok" : "degraded";
    return v;
}
