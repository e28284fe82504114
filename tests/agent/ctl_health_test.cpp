/*
 * ctl_health_test.cpp - the health clt-netctl status states first, judged
 * from the replies of the agent, the capture, the module's statistics and
 * the upload module: each reason alone, all of them at once, and the
 * replies that say nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/host/ctl_health.h"
#include "tests/support/ipc_replies.h"

namespace {

const std::string kAgentOk = "pid: 7\nmodule: running\nswitches: netinfo 1, dns 1, etw 1\nsiblings: all loaded\n";
const std::string kCaptureOk = "source: ebpf\nsource_reason: configured\nbackpressure: on\n";
const std::string kStatsOk = "\ntotal_cap: 3\nget_proc_info_err: 2\nupload_err: 0\nget_header_err: 0\n"
                             "format_msg_err: 0\n";
const std::string kUploadOk = "spool_bytes: 10\nspool_dropped: 0\nspool_write_errors: 0\n"
                              "spool_limit_bytes: 1000\ncollector: connected\ncollector_error: \n";

std::string replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Health, EachReasonAloneAndTheRepliesThatSayNothing)
{
    const struct {
        const char *name;
        health_input in;
        const char *state;
        std::vector<std::string> reasons;
    } cases[] = {
        {"all well", {answered(kAgentOk), answered(kCaptureOk), answered(kStatsOk), answered(kUploadOk)}, "ok", {}},
        {"no upload statistics (older upload module)",
         {answered(kAgentOk), answered(kCaptureOk), answered(kStatsOk), unknown_handler()}, "ok", {}},
        {"capture source typo",
         {answered(kAgentOk),
          answered("source: none\nsource_reason: capture source \"ebpff\" is not available (ebpf, netlink, auto "
                   "or replay)\n"),
          answered(kStatsOk), unknown_handler()},
         "degraded",
         {"capture not running: capture source \"ebpff\" is not available (ebpf, netlink, auto or replay)"}},
        {"capture off by its switch",
         {answered(replace(kAgentOk, "etw 1", "etw 0")), answered("source: none\nsource_reason: \n"),
          answered(kStatsOk), unknown_handler()},
         "degraded",
         {"capture not running: the etw switch is 0 (config/module_switch.ini)"}},
        {"no capture statistics",
         {answered(kAgentOk), unknown_handler(), answered(kStatsOk), unknown_handler()}, "degraded",
         {"capture: no statistics (etw_hdl answered \"result: 1 unknown handler\")"}},
        {"sibling missing",
         {answered(replace(kAgentOk, "all loaded", "missing zel_host_state.3.dll")), answered(kCaptureOk),
          answered(kStatsOk), unknown_handler()},
         "degraded",
         {"sibling module missing zel_host_state.3.dll"}},
        {"reports failing",
         {answered(kAgentOk), answered(kCaptureOk),
          answered(replace(replace(kStatsOk, "get_header_err: 0", "get_header_err: 12"), "upload_err: 0",
                           "upload_err: 3")),
          unknown_handler()},
         "degraded",
         {"reports failing: get_header_err 12, upload_err 3"}},
        {"spool and collector trouble",
         {answered(kAgentOk), answered(kCaptureOk), answered(kStatsOk),
          answered(replace(replace(replace(kUploadOk, "spool_dropped: 0", "spool_dropped: 4"),
                                   "spool_write_errors: 0", "spool_write_errors: 2"),
                           "collector: connected\ncollector_error: ",
                           "collector: down\ncollector_error: connection refused"))},
         "degraded",
         {"spool trouble: 2 failed writes (spool_write_errors)",
          "spool trouble: 4 reports dropped for room (spool_limit_bytes 1000)",
          "collector trouble: down: connection refused"}},
        {"module stopped",
         {answered(replace(kAgentOk, "module: running", "module: stopped: zel_clt_net_init returned -1")),
          answered("source: none\nsource_reason: \n"), unknown_handler(), unknown_handler()},
         "failed",
         {"module stopped: zel_clt_net_init returned -1"}},
        {"module switched off",
         {answered(replace(kAgentOk, "module: running",
                           "module: stopped: the netinfo and dns switches are off (config/module_switch.ini)")),
          answered("source: none\nsource_reason: \n"), unknown_handler(), unknown_handler()},
         "degraded",
         {"module stopped: the netinfo and dns switches are off (config/module_switch.ini)"}},
    };
    for (const auto &c : cases) {
        health_view v = judge_health(c.in);
        EXPECT_EQ(v.state, c.state) << c.name;
        EXPECT_EQ(v.reasons, c.reasons) << c.name;
    }
}

TEST(Health, EveryReasonIsNamedAtOnce)
{
    health_input in{answered(replace(kAgentOk, "all loaded", "missing zel_cap_process.4.dll")),
                    answered("source: none\nsource_reason: capture source netlink cannot run (the log says why)\n"),
                    answered(replace(kStatsOk, "format_msg_err: 0", "format_msg_err: 1")),
                    answered(replace(kUploadOk, "collector: connected", "collector: down"))};
    health_view v = judge_health(in);
    EXPECT_EQ(v.state, "degraded");
    EXPECT_EQ(v.reasons, (std::vector<std::string>{
                             "capture not running: capture source netlink cannot run (the log says why)",
                             "sibling module missing zel_cap_process.4.dll", "reports failing: format_msg_err 1",
                             "collector trouble: down"}));
}

TEST(Health, BodyValueFindsWholeKeysOnly)
{
    const std::string body = "\nsource_reason: why\nsource: none\nempty: \n";
    EXPECT_EQ(body_value(body, "source"), "none");
    EXPECT_EQ(body_value(body, "source_reason"), "why");
    EXPECT_EQ(body_value(body, "empty"), "");
    EXPECT_EQ(body_value(body, "sour"), "");
    EXPECT_EQ(body_value("source: last", "source"), "last");
}

} // namespace
