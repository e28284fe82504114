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

// Feeds judge_health the replies of a healthy agent, altered by small text replacements, and
// compares the state and the exact list of reasons that come out. The four bodies here are the
// shared start, and replace() makes the broken variants from them, so new wording in a body has to
// be matched in the cases that search for it. A second group of tests drives window_add and
// window_status_lines, which keep counter samples and print the same "before window" lines that
// judge_health subtracts from the current counters. The last test holds body_value to whole keys.
const std::string kAgentOk = "pid: 7\nmodule: running\nswitches: netinfo 1, dns 1, etw 1\nsiblings: all loaded\n"
                            "report_errors_window_s: 60\nget_header_err_before_window: 0\n"
                            "format_msg_err_before_window: 0\nupload_err_before_window: 0\n"
                            "spool_write_errors_before_window: 0\nspool_dropped_before_window: 0\n";
const std::string kCaptureOk = "source: ebpf\nsource_reason: configured\nbackpressure: on\n";
// get_proc_info_err is 2 here while the all-well case expects ok and no reasons, so this counter
// must not make the reports count as failing. The body also begins with an empty line, which the
// reader of keys has to step over.
const std::string kStatsOk = "\ntotal_cap: 3\nget_proc_info_err: 2\nupload_err: 0\nget_header_err: 0\n"
                             "format_msg_err: 0\n";
const std::string kUploadOk = "spool_bytes: 10\nspool_dropped: 0\nspool_write_errors: 0\n"
                              "spool_limit_bytes: 1000\ncollector: connected\ncollector_error: \n";

// Works on its own copy of the text and changes the first match only, so FROM must be long enough
// to hit the wanted line first. A text that is not found fails the test by name, since otherwise
// the case would go on to judge the unaltered, healthy reply.
std::string replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Health, EachReasonAloneAndTheRepliesThatSayNothing)
{
    // The replies stand in the order agent, capture, statistics, upload. An unknown handler means
    // different things by place: for the upload module it adds no reason, for the capture it
    // degrades. In the reports case 12 and 3 add up to 15, and each counter shows its own figure
    // because two of them contribute. A stopped module is failed when its init returned -1, but
    // only degraded when the switches turned it off, and in both cases the silent capture and
    // statistics add no further reason.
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
         {"reports failing: 15 in the last 60 s (get_header_err 12, upload_err 3)"}},
        {"spool and collector trouble",
         {answered(kAgentOk), answered(kCaptureOk), answered(kStatsOk),
          answered(replace(replace(replace(kUploadOk, "spool_dropped: 0", "spool_dropped: 4"),
                                   "spool_write_errors: 0", "spool_write_errors: 2"),
                           "collector: connected\ncollector_error: ",
                           "collector: down\ncollector_error: connection refused"))},
         "degraded",
         {"spool trouble: 2 failed writes in the last 60 s (spool_write_errors)",
          "spool trouble: 4 reports dropped for room in the last 60 s (spool_limit_bytes 1000)",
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
        // The vectors are compared whole, so an extra reason, a missing one or a changed order
        // fails as well as a changed wording.
        EXPECT_EQ(v.reasons, c.reasons) << c.name;
    }
}

TEST(Health, EveryReasonIsNamedAtOnce)
{
    // Trouble in all four replies at once. The reasons come capture first, then the sibling,
    // although the sibling line is in the agent's reply, which is the first input. A single
    // failing counter is named without repeating its figure, and a collector that is down with an
    // empty collector_error ends at "down", with no colon after it.
    health_input in{answered(replace(kAgentOk, "all loaded", "missing zel_cap_process.4.dll")),
                    answered("source: none\nsource_reason: capture source netlink cannot run (the log says why)\n"),
                    answered(replace(kStatsOk, "format_msg_err: 0", "format_msg_err: 1")),
                    answered(replace(kUploadOk, "collector: connected", "collector: down"))};
    health_view v = judge_health(in);
    EXPECT_EQ(v.state, "degraded");
    EXPECT_EQ(v.reasons, (std::vector<std::string>{
                             "capture not running: capture source netlink cannot run (the log says why)",
                             "sibling module missing zel_cap_process.4.dll",
                             "reports failing: 1 in the last 60 s (format_msg_err)",
                             "collector trouble: down"}));
}

/* The module's counters never go back; the agent says what they were at
 * the window's start, and only what came since counts. */
TEST(Health, ReportsFailingCountsTheWindowOnly)
{
    // Each count is the module's figure less the agent's "before window" figure: 12 - 12 gives 0
    // and no reason, 20 - 12 gives 8. A missing "before" line counts as 0, so upload_err 1 stays
    // 1. A figure below its sample, 7 against 40, is taken whole, as the unsigned difference would
    // otherwise wrap to a huge number.
    const struct {
        const char *name;
        std::string before; /* the agent's window lines */
        std::string now;    /* get_header_err, upload_err as the module counts them */
        std::vector<std::string> reasons;
        unsigned long long header, upload;
    } cases[] = {
        {"a burst before the window has aged out", "get_header_err_before_window: 12\nupload_err_before_window: 3\n",
         "get_header_err: 12\nupload_err: 3\n", {}, 0, 0},
        {"what came since the window's start",
         "get_header_err_before_window: 12\nupload_err_before_window: 3\n", "get_header_err: 20\nupload_err: 3\n",
         {"reports failing: 8 in the last 60 s (get_header_err)"}, 8, 0},
        {"an agent younger than its window: all of it", "get_header_err_before_window: 0\n",
         "get_header_err: 5\nupload_err: 1\n", {"reports failing: 6 in the last 60 s (get_header_err 5, upload_err 1)"},
         5, 1},
        {"a counter below its sample is not the one sampled: all of it",
         "get_header_err_before_window: 40\n", "get_header_err: 7\nupload_err: 0\n",
         {"reports failing: 7 in the last 60 s (get_header_err)"}, 7, 0},
    };
    for (const auto &c : cases) {
        health_input in{answered("module: running\nsiblings: all loaded\nreport_errors_window_s: 60\n" + c.before),
                        answered(kCaptureOk), answered("format_msg_err: 0\n" + c.now), unknown_handler()};
        health_view v = judge_health(in);
        EXPECT_EQ(v.reasons, c.reasons) << c.name;
        EXPECT_EQ(v.state, c.reasons.empty() ? "ok" : "degraded") << c.name;
        EXPECT_EQ(v.recent.window_s, 60) << c.name;
        // The counters are held by position: 0 is get_header_err and 2 is upload_err here, 3 is
        // spool_write_errors and 4 is spool_dropped in the spool check below. The order must stay
        // the same wherever samples are filled or read.
        EXPECT_EQ(v.recent.counts[0], c.header) << c.name;
        EXPECT_EQ(v.recent.counts[2], c.upload) << c.name;
    }

    /* The spool's counters alike: drops before the window are gone, those
     * within it are named. */
    const std::string upload =
        "spool_limit_bytes: 1000\nspool_write_errors: 2\nspool_dropped: 9\ncollector: connected\n";
    // Both write errors came before the window, 2 - 2 = 0, so they give no reason, while 9 - 4 = 5
    // drops fall within it and are named with the limit.
    health_input spool{answered("module: running\nsiblings: all loaded\nreport_errors_window_s: 60\n"
                                "spool_write_errors_before_window: 2\nspool_dropped_before_window: 4\n"),
                       answered(kCaptureOk), answered(kStatsOk), answered(upload)};
    health_view sv = judge_health(spool);
    EXPECT_EQ(sv.reasons, (std::vector<std::string>{
                              "spool trouble: 5 reports dropped for room in the last 60 s (spool_limit_bytes 1000)"}));
    EXPECT_EQ(sv.recent.counts[3], 0u);
    EXPECT_EQ(sv.recent.counts[4], 5u);

    /* An agent that keeps no window: the counters since it started. */
    health_input old{answered("module: running\nsiblings: all loaded\n"), answered(kCaptureOk),
                     answered("get_header_err: 4\n"), unknown_handler()};
    health_view v = judge_health(old);
    EXPECT_EQ(v.reasons, (std::vector<std::string>{"reports failing: 4 since the agent started (get_header_err)"}));
    // A window of 0 marks that the agent sent no report_errors_window_s, and the reason then reads
    // "since the agent started" instead of naming seconds.
    EXPECT_EQ(v.recent.window_s, 0);
}

/* Samples every 5 s from 0 to 70 s, each counting its own second. */
TEST(Health, TheWindowKeepsWhatItsStartNeeds)
{
    // Times are in milliseconds here, while the status line prints the window in seconds, 60000 as
    // 60.
    const int64_t window = 60000;
    std::vector<report_sample> samples;
    EXPECT_EQ(window_status_lines(samples, 1000, window),
              "report_errors_window_s: 60\nget_header_err_before_window: 0\nformat_msg_err_before_window: 0\n"
              "upload_err_before_window: 0\nspool_write_errors_before_window: 0\nspool_dropped_before_window: 0\n")
        << "no sample yet: the counters' start";
    // Fifteen samples go in, in rising time. The first counter equals the sample's second, so a
    // printed figure tells which sample was chosen; the third stays 1, so it tells only whether
    // one was chosen at all.
    for (int64_t t = 0; t <= 70000; t += 5000) {
        report_sample s;
        s.ms = t;
        s.counts[0] = (unsigned long long)t / 1000;
        s.counts[2] = 1;
        window_add(&samples, s, window);
    }
    // front() and back() on an empty vector are undefined, so the test has to stop here rather
    // than go on.
    ASSERT_FALSE(samples.empty());
    // With the last sample at 70000 the window starts at 10000. The samples at 0 and 5000 are
    // older than needed and go, which leaves 10000 to 70000 in steps of 5000, that is 13.
    EXPECT_EQ(samples.front().ms, 10000) << "the newest sample at least a window old, nothing older";
    EXPECT_EQ(samples.back().ms, 70000);
    EXPECT_EQ(samples.size(), 13u);

    // The sample used is the newest one at or before now less the window. At 74999 the start is
    // 14999, so the sample at 10000 still serves; at 75000 the start is 15000 and the sample taken
    // at exactly that time takes over. At 59999 no sample is old enough, and the counters read 0.
    const struct {
        int64_t now;
        const char *header_before;
    } at[] = {{72000, "10"}, {74999, "10"}, {75000, "15"}, {59999, "0"}};
    for (const auto &a : at) {
        std::string lines = window_status_lines(samples, a.now, window);
        EXPECT_EQ(body_value(lines, "get_header_err_before_window"), a.header_before) << a.now;
        EXPECT_EQ(body_value(lines, "upload_err_before_window"), std::string(a.now >= 60000 ? "1" : "0")) << a.now;
    }
}

TEST(Health, BodyValueFindsWholeKeysOnly)
{
    // source_reason stands before source, so a search that stopped at a matching beginning would
    // give "why" for source. A key cut short, "sour", gives the same empty string as a key with an
    // empty value, so callers cannot tell the two apart by the result.
    const std::string body = "\nsource_reason: why\nsource: none\nempty: \n";
    EXPECT_EQ(body_value(body, "source"), "none");
    EXPECT_EQ(body_value(body, "source_reason"), "why");
    EXPECT_EQ(body_value(body, "empty"), "");
    EXPECT_EQ(body_value(body, "sour"), "");
    // The last line of a body may lack its newline; its value then runs to the end of the text.
    EXPECT_EQ(body_value("source: last", "source"), "last");
}

} // namespace
