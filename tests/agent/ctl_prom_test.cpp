/*
 * ctl_prom_test.cpp - the statistics replies as Prometheus metrics: the
 * upload stand-in's figures with the collector's state as one series per
 * state, keys no table knows kept as untyped, text values left out, label
 * values escaped, and sets that did not answer said as such.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/host/ctl_prom.h"
#include "tests/support/ipc_replies.h"

namespace {

// Passes hand-made replies to prometheus_text and searches the text it returns for expected lines.
// The search is a plain substring match, so the expected pieces end in a newline to pin the end of
// a value: without it, "1" would also match "11". The replies go by position, module statistics
// first, then capture, then upload, and each set gets an answered line even when its reply is
// missing.
bool has(const std::string &text, const std::string &line)
{
    return text.find(line) != std::string::npos;
}

TEST(CtlProm, UploadFiguresCollectorStateAndUnknownKeys)
{
    // The first figure is the largest unsigned 64-bit number, which a signed integer or a double
    // could not carry unchanged.
    std::string text = prometheus_text(
        {answered("\ntotal_cap: 18446744073709551615\nring_full: 3\n"),
         answered("source: ebpf\nsource_reason: \"x\\y\"\nouter: 7\nheld_back: 2\nnew-key: 1\n"),
         answered("spool_bytes: 4096\nspool_dropped: 5\ncollector: down\ncollector_error: "
                  "connection refused\ncollector_backlog_bytes: 9\nqueue_depth: 11\n")});
    // Entries of two lines also check that the sample directly follows its TYPE line. Counters
    // gain the ending _total, while gauges and unknown keys do not. The collector's state is
    // written as two series, 0 for connected and 1 for down.
    const char *lines[] = {
        "# TYPE clt_net_total_cap_total counter\nclt_net_total_cap_total 18446744073709551615\n",
        "clt_net_ring_full_total 3\n",
        "clt_net_capture_info{source=\"ebpf\"} 1\n",
        "# TYPE clt_net_capture_held_back_total counter\nclt_net_capture_held_back_total 2\n",
        "# TYPE clt_net_capture_outer untyped\nclt_net_capture_outer 7\n",
        "# TYPE clt_net_spool_bytes gauge\nclt_net_spool_bytes 4096\n",
        "# TYPE clt_net_spool_dropped_total counter\nclt_net_spool_dropped_total 5\n",
        "clt_net_collector_state{state=\"connected\"} 0\nclt_net_collector_state{state=\"down\"} 1\n",
        "# TYPE clt_net_collector_backlog_bytes gauge\nclt_net_collector_backlog_bytes 9\n",
        "# TYPE clt_net_upload_queue_depth untyped\nclt_net_upload_queue_depth 11\n",
        "clt_net_stats_answered{set=\"upl_hdl\"} 1\n",
    };
    for (const char *line : lines)
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    EXPECT_FALSE(has(text, "connection refused")) << text;
    // A hyphen is not allowed in a Prometheus metric name, so the key is dropped although its
    // value is a number.
    EXPECT_FALSE(has(text, "new-key")) << "not a metric name";
    EXPECT_FALSE(has(text, "source_reason")) << text;
}

TEST(CtlProm, SetsThatDidNotAnswerGiveOnlyTheirAnsweredLine)
{
    // A list that is too short, or empty, counts the absent replies as sets that did not answer,
    // so the vector must not be indexed without looking at its size.
    const struct {
        std::vector<ipc_reply> replies;
        const char *answered[3];
    } cases[] = {
        {{answered("total_cap: 1\n"), answered("outbound: 1\n"), unknown_handler()}, {"1", "1", "0"}},
        {{answered("total_cap: 1\n"), answered("outbound: 1\n")}, {"1", "1", "0"}},
        {{unknown_handler(), unknown_handler(), unknown_handler()}, {"0", "0", "0"}},
        {{}, {"0", "0", "0"}},
    };
    const char *sets[] = {"clt_hdl", "etw_hdl", "upl_hdl"};
    for (const auto &c : cases) {
        std::string text = prometheus_text(c.replies);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(has(text, std::string("clt_net_stats_answered{set=\"") + sets[i] + "\"} " +
                                      c.answered[i] + "\n"))
                << text;
        // The first character of the expected figure tells whether the module's set answered; its
        // metrics must appear exactly in that case.
        bool module = c.answered[0][0] == '1';
        EXPECT_EQ(has(text, "clt_net_total_cap_total 1\n"), module) << text;
        // The upload set answers in none of these cases, so no spool metric may appear, not even
        // one with the value 0.
        EXPECT_FALSE(has(text, "clt_net_spool")) << text;
    }
}

TEST(CtlProm, LabelValuesAreEscaped)
{
    // The value is a"b\c once the C++ escapes are read. In the label the quote gets a backslash
    // before it and the backslash is doubled.
    std::string text = prometheus_text({unknown_handler(), answered("source: a\"b\\c\n"), unknown_handler()});
    EXPECT_TRUE(has(text, "clt_net_capture_info{source=\"a\\\"b\\\\c\"} 1\n")) << text;
}

} // namespace
