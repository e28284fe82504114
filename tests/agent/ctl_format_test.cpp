/*
 * ctl_format_test.cpp - what clt-netctl makes of replies and spool lines:
 * replies split by their result lines, "key: value" bodies as JSON, the
 * three report kinds as readable lines and as JSON with their body
 * decoded, and the spool followed like tail -F (order, names joined from
 * the DNS report of the same event, rotation, truncation, partial lines).
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/ctl_format.h"
#include "agent/host/ctl_tail.h"
#include "tests/support/spool_lines.h"

namespace fs = std::filesystem;

namespace {

std::string envelope(const std::string &seq, const std::string &body, bool timestamp = true)
{
    return spool_envelope(seq, body, timestamp);
}

std::string connection(const std::string &seq, const std::string &dst_ip = "93.184.216.34",
                       const std::string &path = "/usr/bin/curl")
{
    return envelope(seq, "{\"record_time\":\"2026-01-02 10:11:12\",\"record_timestamp\":1767348672123,"
                         "\"event_id\":\"NETWORK_CONNECTION\",\"event_name\":\"Network Connection\","
                         "\"process_id\":4242,\"process_guid\":\"77\",\"process_path\":\"" + path +
                         "\",\"process_md5\":\"\",\"process_cmd_line\":\"curl -s https://example.com/\","
                         "\"process_user\":\"alice\",\"protocol\":\"tcp\",\"src_ip\":\"192.0.2.2\","
                         "\"src_port\":50412,\"dst_ip\":\"" + dst_ip + "\",\"dst_port\":443,\"connect\":0}");
}

std::string dns_query(const std::string &seq, const std::string &name)
{
    return envelope(seq, "{\"record_time\":\"2026-01-02 10:11:12\",\"record_timestamp\":1767348672123,"
                         "\"event_id\":\"DNS_QUERY\",\"event_name\":\"DNS Query\",\"process_id\":4242,"
                         "\"process_guid\":\"77\",\"process_path\":\"/usr/bin/curl\",\"process_md5\":\"\","
                         "\"process_cmd_line\":\"curl\",\"process_user\":\"alice\",\"connect\":0,"
                         "\"src_ip\":\"192.0.2.2\",\"src_port\":50412,\"query_name\":\"" + name +
                         "\",\"query_status\":1,\"query_results\":\"93.184.216.34\"}");
}

std::string listening(const std::string &seq)
{
    return envelope(seq,
                    "{\"record_time\":\"2026-01-02 10:11:15\",\"record_timestamp\":1767348675000,"
                    "\"event_id\":\"LISTENING\",\"event_name\":\"listening\",\"process_id\":812,"
                    "\"process_guid\":\"9\",\"process_path\":\"/usr/sbin/sshd\",\"process_cmd_line\":\"sshd -D\","
                    "\"process_user_name\":\"root\",\"protocol\":\"tcp\",\"src_ip\":\"0.0.0.0\",\"src_port\":22}",
                    false);
}

TEST(CtlReplies, SplitAtEachResultLine)
{
    const struct {
        const char *text;
        std::vector<std::pair<std::string, long>> replies; /* body, code */
    } cases[] = {
        {"result: 0 recv_succ\n", {{"", 0}}},
        {"a: 1\nb: 2\nresult: 0 recv_succ\nresult: 1 unknown handler\nx\nresult: 12 twelve\n",
         {{"a: 1\nb: 2\n", 0}, {"", 1}, {"x\n", 12}}},
        {"half a reply\n", {{"half a reply\n", -1}}},
        {"done\nresult: 0 recv_succ\ncut", {{"done\n", 0}, {"cut", -1}}},
        {"result: x junk\n", {{"", 1}}}, /* no number: not a success */
        {"", {}},
    };
    for (const auto &c : cases) {
        std::vector<ipc_reply> got = split_replies(c.text);
        ASSERT_EQ(got.size(), c.replies.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].body, c.replies[i].first) << c.text;
            EXPECT_EQ(got[i].code, c.replies[i].second) << c.text;
        }
    }
    EXPECT_EQ(split_replies("result: 1 error cmd\n")[0].result, "result: 1 error cmd");
}

TEST(CtlReplies, KeyValueLinesBecomeOneJsonObject)
{
    const struct {
        const char *body;
        const char *json;
    } cases[] = {
        {"\ntotal_cap: 3\nudp_snd_cap: 0\n", "{\"total_cap\":3,\"udp_snd_cap\":0}"},
        {"big: 18446744073709551615\n", "{\"big\":18446744073709551615}"}, /* every digit kept */
        {"neg: -5\nzero: 007\nword: ebpf\nmixed: 12 s\n",
         "{\"neg\":-5,\"zero\":\"007\",\"word\":\"ebpf\",\"mixed\":\"12 s\"}"},
        {"quote: say \"hi\"\\\nno colon here\n: no key\n", "{\"quote\":\"say \\\"hi\\\"\\\\\"}"},
        {"", "{}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(key_values_json(c.body), c.json) << c.body;
    EXPECT_EQ(json_quote(std::string("a\tb\x01", 4)), "\"a\\tb\\u0001\"");
}

TEST(CtlReports, EachKindReadsAsOneLine)
{
    const struct {
        std::string line, name, want;
    } cases[] = {
        {connection("17"), "example.com",
         "2026-01-02 10:11:12 NETWORK_CONNECTION curl[4242] alice 192.0.2.2:50412 → "
         "93.184.216.34:443 (example.com)"},
        {connection("17"), "",
         "2026-01-02 10:11:12 NETWORK_CONNECTION curl[4242] alice 192.0.2.2:50412 → 93.184.216.34:443"},
        {dns_query("17", "example.com"), "",
         "2026-01-02 10:11:12 DNS_QUERY          curl[4242] alice 192.0.2.2:50412 → example.com = "
         "93.184.216.34"},
        {listening("18"), "", "2026-01-02 10:11:15 LISTENING          sshd[812] root 0.0.0.0:22"},
        /* No readable executable: the command line's first word names it. */
        {connection("19", "10.0.0.9", ""), "",
         "2026-01-02 10:11:12 NETWORK_CONNECTION curl[4242] alice 192.0.2.2:50412 → 10.0.0.9:443"},
    };
    for (const auto &c : cases) {
        report_fields r;
        ASSERT_TRUE(decode_report(c.line, &r)) << c.line;
        EXPECT_EQ(report_line(r, c.name), c.want);
    }
    report_fields r;
    ASSERT_TRUE(decode_report(listening("18"), &r));
    EXPECT_EQ(r.seq_id, "18");
    EXPECT_EQ(r.user, "root") << "listening reports say process_user_name";
    for (const char *bad : {"", "not json", "{\"message\":\"{}\"}", "{\"message\":\"[1]\"}",
                            "{\"seq_id\":\"1\"}", "[]"})
        EXPECT_FALSE(decode_report(bad, &r)) << bad;
}

TEST(CtlReports, JsonFormPutsTheBodyInPlaceAndKeepsEveryByteElse)
{
    std::string out;
    ASSERT_TRUE(report_json(listening("18"), &out));
    EXPECT_EQ(out,
              "{\"send_time\":\"2026-01-02 10:11:12\",\"host_uuid\":\"u1\",\"host_ip\":\"192.0.2.2\","
              "\"ip_list\":\"192.0.2.2\",\"seq_id\":\"18\",\"app_name\":\"dolk-windows\",\"message\":"
              "{\"record_time\":\"2026-01-02 10:11:15\",\"record_timestamp\":1767348675000,"
              "\"event_id\":\"LISTENING\",\"event_name\":\"listening\",\"process_id\":812,"
              "\"process_guid\":\"9\",\"process_path\":\"/usr/sbin/sshd\",\"process_cmd_line\":\"sshd -D\","
              "\"process_user_name\":\"root\",\"protocol\":\"tcp\",\"src_ip\":\"0.0.0.0\",\"src_port\":22}}");

    /* A number beyond 2^53 and a member after message survive as written;
     * an escaped quote in a string before message does not confuse the
     * search for it. */
    std::string line = "{\"send_timestamp\":18446744073709551615,\"note\":\"a \\\"message\\\":1\","
                       "\"message\":\"{\\\"x\\\":18446744073709551615}\",\"tail\":[1,{\"y\":\"}\"}]}";
    ASSERT_TRUE(report_json(line, &out));
    EXPECT_EQ(out, "{\"send_timestamp\":18446744073709551615,\"note\":\"a \\\"message\\\":1\","
                   "\"message\":{\"x\":18446744073709551615},\"tail\":[1,{\"y\":\"}\"}]}");

    /* A message that holds no object stays the string it is. */
    std::string plain = "{\"seq_id\":\"1\",\"message\":\"not json\"}";
    ASSERT_TRUE(report_json(plain, &out));
    EXPECT_EQ(out, plain);
    EXPECT_FALSE(report_json("{\"message\":", &out));
}

/* ---- following the spool ------------------------------------------------ */

class SpoolTail : public SpoolDirTest {
protected:
    tail_options options(long initial = 10)
    {
        tail_options o;
        o.spool = dir;
        o.initial = initial;
        return o;
    }
    static std::string event_of(const std::string &line)
    {
        return line.substr(20, line.find(' ', 20) - 20);
    }
};

TEST_F(SpoolTail, StartShowsTheLastReportsOfBothFilesInSeqOrder)
{
    append("3.jsonl", connection("1") + "\n" + listening("2") + "\n" + connection("4", "10.0.0.9") + "\n");
    append("5.jsonl", dns_query("1", "one.test") + "\n");
    spool_tail tail(options(3));
    std::vector<std::string> lines = tail.start();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(event_of(lines[0]), "DNS_QUERY") << "seq 1: its connection is older than the last 3";
    EXPECT_EQ(event_of(lines[1]), "LISTENING");
    EXPECT_NE(lines[2].find("10.0.0.9:443"), std::string::npos);

    spool_tail all(options(10));
    lines = all.start();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("93.184.216.34:443 (one.test)"), std::string::npos) << lines[0];

    spool_tail none(options(0));
    EXPECT_TRUE(none.start().empty());
}

TEST_F(SpoolTail, PollGivesWhatIsAppendedAndNamesConnectionsFromTheirDnsReport)
{
    spool_tail tail(options());
    EXPECT_TRUE(tail.start().empty()) << "no spool files yet";
    std::vector<std::string> notices;
    EXPECT_TRUE(tail.poll(&notices).empty());

    append("3.jsonl", listening("5") + "\n" + connection("6") + "\n");
    append("5.jsonl", dns_query("6", "example.com") + "\n");
    std::vector<std::string> lines = tail.poll(&notices);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(event_of(lines[0]), "LISTENING");
    EXPECT_NE(lines[1].find("(example.com)"), std::string::npos) << lines[1];
    EXPECT_EQ(event_of(lines[2]), "DNS_QUERY");

    /* The DNS report is written after the connection's: one that comes a
     * poll later still names it, and a connection without a name goes out
     * unnamed after one poll. */
    append("3.jsonl", connection("7") + "\n");
    EXPECT_TRUE(tail.poll(&notices).empty()) << "held for its name";
    append("5.jsonl", dns_query("7", "late.test") + "\n");
    lines = tail.poll(&notices);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(late.test)"), std::string::npos) << lines[0];
    append("3.jsonl", connection("8", "10.0.0.8") + "\n");
    EXPECT_TRUE(tail.poll(&notices).empty());
    lines = tail.poll(&notices);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('('), std::string::npos) << lines[0];
    EXPECT_TRUE(notices.empty());
}

TEST_F(SpoolTail, FollowsRotationTruncationAndPartialLines)
{
    append("3.jsonl", listening("1") + "\n");
    spool_tail tail(options());
    ASSERT_EQ(tail.start().size(), 1u);
    std::vector<std::string> notices;

    /* Half a line, then the rest: one report once its newline is there. */
    std::string line = listening("2");
    append("3.jsonl", line.substr(0, 40));
    EXPECT_TRUE(tail.poll(&notices).empty());
    append("3.jsonl", line.substr(40) + "\n");
    EXPECT_EQ(tail.poll(&notices).size(), 1u);

    /* Rotated: the last lines of the old file, then the new file from its start. */
    append("3.jsonl", listening("3") + "\n");
    fs::rename(dir + "/3.jsonl", dir + "/3.jsonl.1");
    append("3.jsonl", listening("4") + "\n");
    std::vector<std::string> lines = tail.poll(&notices);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("LISTENING"), std::string::npos);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "3.jsonl was replaced; following the new file");

    /* Truncated: read again from its start. */
    notices.clear();
    fs::resize_file(dir + "/3.jsonl", 0);
    EXPECT_TRUE(tail.poll(&notices).empty());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "3.jsonl was truncated; reading it from its start");
    append("3.jsonl", listening("5") + "\n");
    EXPECT_EQ(tail.poll(&notices).size(), 1u);

    /* A line that is no report is said, not shown. */
    notices.clear();
    append("3.jsonl", "garbage\n");
    EXPECT_TRUE(tail.poll(&notices).empty());
    EXPECT_EQ(notices, std::vector<std::string>{"3.jsonl: a line that is no report (7 bytes)"});
}

TEST_F(SpoolTail, KindAndJsonChooseWhatIsShown)
{
    append("3.jsonl", connection("1") + "\n");
    append("5.jsonl", dns_query("1", "example.com") + "\n");

    tail_options only5 = options();
    only5.show3 = false;
    std::vector<std::string> lines = spool_tail(only5).start();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(event_of(lines[0]), "DNS_QUERY");

    tail_options only3 = options();
    only3.show5 = false;
    lines = spool_tail(only3).start();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(example.com)"), std::string::npos) << "5.jsonl still names it";

    tail_options json = options();
    json.json = true;
    json.show5 = false;
    lines = spool_tail(json).start();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":{\"record_time\""), std::string::npos) << lines[0];
}

} // namespace
