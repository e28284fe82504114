/*
 * format_test.cpp - the report texts: each report is parsed back and its
 * members (names, order, types, values) compared with what the management
 * server expects, the body a second time from the string `message`.  Tree
 * records come from a fake fetch in place of the capture module.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/listening_upload_test.h"
#include "src/network_upload_test.h"
#include "tests/module_report/report_test_util.h"

using namespace report_test;

namespace {

// These lists give the member names each report must hold, in order. They are compared as whole
// vectors, so a missing, extra or moved member fails the test. The fixture prepares one process
// record and the events around it; a test then adjusts these or the fake tree, calls a formatter,
// and has parse_report turn the text into `envelope` and `body` for the checks. The fake tree is
// global state, so tests that format more than one report with tree records must reset it between
// calls.
const std::vector<std::string> kNetEnvelope = {"send_time", "send_timestamp", "host_uuid",
                                               "host_ip",   "ip_list",        "seq_id",
                                               "app_name",  "message"};
const std::vector<std::string> kListenEnvelope = {"send_time", "host_uuid", "host_ip", "ip_list",
                                                  "seq_id",    "app_name",  "message"};
const std::vector<std::string> kNetBody = {
    "record_time",  "record_timestamp", "event_id",    "event_name",       "process_id",
    "process_guid", "process_path",     "process_md5", "process_cmd_line", "process_user",
    "protocol",     "src_ip",           "src_port",    "dst_ip",           "dst_port",
    "connect"};
// A name query has no protocol, dst_ip or dst_port; `connect` moves ahead of src_ip, and the query
// members close the body.
const std::vector<std::string> kDnsBody = {
    "record_time",  "record_timestamp", "event_id",    "event_name",       "process_id",
    "process_guid", "process_path",     "process_md5", "process_cmd_line", "process_user",
    "connect",      "src_ip",           "src_port",    "query_name",       "query_status",
    "query_results"};
const std::vector<std::string> kListenBody = {
    "record_time",  "record_timestamp", "event_id",         "event_name",
    "process_id",   "process_guid",     "process_path",     "process_cmd_line",
    "process_user_name", "protocol",    "src_ip",           "src_port"};
const std::vector<std::string> kTreeNode = {"process_id",       "process_guid",
                                            "process_path",     "process_md5",
                                            "process_cmd_line", "process_user_name",
                                            "process_app_type"};

// Takes the list by value, so the shared constant stays as it is. The tree member is expected
// last, after the plain body members.
std::vector<std::string> with_trees(std::vector<std::string> names)
{
    names.push_back("proc_trees");
    return names;
}

// Holds the process record and the two parsed trees that the tests share. gtest builds a new
// fixture for each test, so changes to `proc`, `header` or `conn` do not reach the next one.
class FormatTest : public ReportEventsTest {
protected:
    void SetUp() override
    {
        ReportEventsTest::SetUp();
        proc = make_proc(4321, 42, PROC_GUID_PLAIN, "C:\\Program Files\\App\\app.exe",
                         "app.exe --serve");
        make_events();
        // Set after make_events, so that this value is the one the formatter sees.
        conn.connect_status = 0xFFFFFFFFu; /* a signed 32-bit value: -1 */
    }

    /* Parses a report and its body; fails the test when either is not JSON. */
    void parse_report(const char *text, json_ptr &envelope, json_ptr &body)
    {
        // The ASSERT macros return from the enclosing function without a value, so this helper is
        // void and hands its results back through references.
        ASSERT_NE(text, nullptr);
        envelope = parse(text);
        ASSERT_TRUE(envelope) << text;
        // The body is JSON inside a JSON string. The first parse removes one level of escaping, so
        // valuestring is the body's own text and can be parsed again.
        const cJSON *message = cJSON_GetObjectItemCaseSensitive(envelope.get(), "message");
        ASSERT_TRUE(cJSON_IsString(message));
        body = parse(message->valuestring);
        ASSERT_TRUE(body) << message->valuestring;
    }

    // Record i gets values derived from i, so a test can tell which record a node came from: i = 1
    // gives process id 101, guid 9001, path /usr/bin/p1 and type1. With n = 0 nothing is added.
    void add_tree_records(int n, int8_t kind = PROC_GUID_PLAIN)
    {
        for (int i = 0; i < n; i++)
            g_fake_tree.records.push_back(make_proc(100 + i, 9000 + i, kind,
                                                    "/usr/bin/p" + std::to_string(i),
                                                    "p" + std::to_string(i) + " -x", "md5",
                                                    "root", "type" + std::to_string(i)));
    }

    // cJSON_Delete is the deleter, so the trees are freed with their holders. Node pointers taken
    // from them, such as `trees` in the tests, are valid only until the next parse_report replaces
    // the tree.
    json_ptr envelope{nullptr, cJSON_Delete};
    json_ptr body{nullptr, cJSON_Delete};
};

// Checks the envelope members common to both formatters. send_timestamp is left to the callers
// because the listening envelope has none.
void expect_envelope_values(const cJSON *env)
{
    EXPECT_EQ(str_member(env, "send_time"), "2024-05-06 07:08:09");
    EXPECT_EQ(str_member(env, "host_uuid"), "4c4c4544-0042-3510-8052-b4c04f4d3232");
    EXPECT_EQ(str_member(env, "host_ip"), "192.168.1.10");
    EXPECT_EQ(str_member(env, "ip_list"), "192.168.1.10,10.0.0.5");
    EXPECT_EQ(str_member(env, "seq_id"), "17"); /* a string, never a number */
    EXPECT_EQ(str_member(env, "app_name"), "dolk-windows");
}

// Checks the process members found in all three bodies. The user's member name is passed in
// because it differs between network and listening reports; process_md5 is left out because the
// listening body lacks it.
void expect_process_values(const cJSON *body, const char *user_key)
{
    EXPECT_EQ(str_member(body, "record_time"), "2024-05-06 07:08:09");
    // Milliseconds since 1970: 1714979289 seconds is 2024-05-06 07:08:09 UTC, the same instant as
    // record_time, with 123 ms added. It is far below 2^53, so a double holds it exactly.
    EXPECT_EQ(num_member(body, "record_timestamp"), 1714979289123.0);
    EXPECT_EQ(num_member(body, "process_id"), 4321);
    // The guid travels as text. A 64-bit value read as a JSON number would lose digits above 2^53.
    EXPECT_EQ(str_member(body, "process_guid"), "42");
    EXPECT_EQ(str_member(body, "process_path"), "C:\\Program Files\\App\\app.exe");
    EXPECT_EQ(str_member(body, "process_cmd_line"), "app.exe --serve");
    EXPECT_EQ(str_member(body, user_key), "alice");
}

TEST_F(FormatTest, NetworkConnectionReport)
{
    // A null third argument selects the connection report; a name there selects the DNS report.
    parse_report(format_net_report(&header, &conn, nullptr), envelope, body);
    EXPECT_EQ(member_names(envelope.get()), kNetEnvelope);
    expect_envelope_values(envelope.get());
    EXPECT_EQ(num_member(envelope.get(), "send_timestamp"), 1714979289123.0);

    EXPECT_EQ(member_names(body.get()), kNetBody);
    expect_process_values(body.get(), "process_user");
    EXPECT_EQ(str_member(body.get(), "event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(str_member(body.get(), "event_name"), "Network Connection");
    EXPECT_EQ(str_member(body.get(), "process_md5"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(str_member(body.get(), "protocol"), "tcp");
    EXPECT_EQ(str_member(body.get(), "src_ip"), "192.168.1.10");
    EXPECT_EQ(num_member(body.get(), "src_port"), 50000);
    EXPECT_EQ(str_member(body.get(), "dst_ip"), "203.0.113.7");
    EXPECT_EQ(num_member(body.get(), "dst_port"), 443);
    // The status was stored as 0xFFFFFFFF; written as unsigned it would read 4294967295 here.
    EXPECT_EQ(num_member(body.get(), "connect"), -1);
}

TEST_F(FormatTest, DnsQueryReport)
{
    parse_report(format_net_report(&header, &conn, "www.example.com"), envelope, body);
    EXPECT_EQ(member_names(envelope.get()), kNetEnvelope);
    expect_envelope_values(envelope.get());

    EXPECT_EQ(member_names(body.get()), kDnsBody);
    expect_process_values(body.get(), "process_user");
    EXPECT_EQ(str_member(body.get(), "event_id"), "DNS_QUERY");
    EXPECT_EQ(str_member(body.get(), "event_name"), "DNS Query");
    EXPECT_EQ(num_member(body.get(), "connect"), -1);
    EXPECT_EQ(str_member(body.get(), "src_ip"), "192.168.1.10");
    EXPECT_EQ(num_member(body.get(), "src_port"), 50000);
    EXPECT_EQ(str_member(body.get(), "query_name"), "www.example.com");
    EXPECT_EQ(num_member(body.get(), "query_status"), 1);
    // The result of the query is the connection's destination address, the value that the
    // connection report gives as dst_ip.
    EXPECT_EQ(str_member(body.get(), "query_results"), "203.0.113.7");
}

/* No send_timestamp, no process_md5, and the user is process_user_name. */
TEST_F(FormatTest, ListeningReport)
{
    parse_report(format_listen_report(&header, &listen), envelope, body);
    EXPECT_EQ(member_names(envelope.get()), kListenEnvelope);
    expect_envelope_values(envelope.get());

    EXPECT_EQ(member_names(body.get()), kListenBody);
    expect_process_values(body.get(), "process_user_name");
    EXPECT_EQ(str_member(body.get(), "event_id"), "LISTENING");
    EXPECT_EQ(str_member(body.get(), "event_name"), "listening");
    EXPECT_EQ(str_member(body.get(), "protocol"), "tcp");
    EXPECT_EQ(str_member(body.get(), "src_ip"), "0.0.0.0");
    EXPECT_EQ(num_member(body.get(), "src_port"), 445);
}

/* A report never carries members of the one made before it in the same
 * buffers. */
TEST_F(FormatTest, EachReportStartsAfresh)
{
    // The first report is given both optional parts, the query members and proc_trees, so that
    // anything left over would show up in the second.
    add_tree_records(2);
    ASSERT_NE(format_net_report(&header, &conn, "www.example.com"), nullptr);
    // With no records left, the second report has no tree of its own, and the plain kNetBody list
    // must match exactly.
    g_fake_tree.records.clear();
    parse_report(format_net_report(&header, &conn, nullptr), envelope, body);
    EXPECT_EQ(member_names(body.get()), kNetBody);
}

struct GuidCase {
    int8_t kind;
    uint64_t guid;
    const char *text; /* null: no report */
};

// The kind decides how the reporting process's guid is written: 0 as plain decimal, 1 with "p_" in
// front. Other kinds, on either side of that range, make both formatters return null.
TEST_F(FormatTest, GuidKinds)
{
    const GuidCase cases[] = {
        {PROC_GUID_PLAIN, 42, "42"},
        {PROC_GUID_PREFIXED, 42, "p_42"},
        {PROC_GUID_PLAIN, UINT64_MAX, "18446744073709551615"},
        {2, 42, nullptr},
        {-1, 42, nullptr},
    };
    for (const auto &c : cases) {
        // int8_t is a character type to a stream, so without the cast the kind would print as a
        // raw character.
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind);
        // Changes the record in place, after SetUp made the events. The expected texts hold only
        // if the events refer to this record and not to a copy.
        proc->guid_kind = c.kind;
        proc->guid = c.guid;
        // Made anew for each case, so the counts below cover just these three calls.
        LogCapture log;
        char *net = format_net_report(&header, &conn, nullptr);
        char *dns = format_net_report(&header, &conn, "a.example");
        char *lis = format_listen_report(&header, &listen);
        if (!c.text) {
            EXPECT_EQ(net, nullptr);
            EXPECT_EQ(dns, nullptr);
            EXPECT_EQ(lis, nullptr);
            // Two, because the connection and DNS reports go through the same formatter; the
            // listening formatter logs its own message once.
            EXPECT_EQ(log.count_containing("pn_info json format failed"), 2);
            EXPECT_EQ(log.level_of("pn_info json format failed"), 0);
            EXPECT_EQ(log.count_containing("pl_info json format failed"), 1);
            EXPECT_EQ(log.level_of("pl_info json format failed"), 0);
            // There is no text to parse, and parse_report would fail on null.
            continue;
        }
        for (char *text : {net, dns, lis}) {
            parse_report(text, envelope, body);
            EXPECT_EQ(str_member(body.get(), "process_guid"), c.text);
        }
    }
}

/* Node guids: kinds 0 and 1 give their texts, any other kind an empty one,
 * and the node is still written. */
TEST_F(FormatTest, TreeNodes)
{
    add_tree_records(3);
    g_fake_tree.records[1]->guid_kind = PROC_GUID_PREFIXED;
    // An unknown kind costs a tree node only its guid, whereas in the reporting process it stops
    // the whole report, as GuidKinds shows.
    g_fake_tree.records[2]->guid_kind = 2;
    parse_report(format_net_report(&header, &conn, nullptr), envelope, body);
    EXPECT_EQ(member_names(body.get()), with_trees(kNetBody));
    const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
    ASSERT_TRUE(cJSON_IsArray(trees));
    ASSERT_EQ(cJSON_GetArraySize(trees), 3);
    const char *guids[] = {"9000", "p_9001", ""};
    for (int i = 0; i < 3; i++) {
        const cJSON *node = cJSON_GetArrayItem(trees, i);
        EXPECT_EQ(member_names(node), kTreeNode);
        EXPECT_EQ(num_member(node, "process_id"), 100 + i);
        EXPECT_EQ(str_member(node, "process_guid"), guids[i]);
        EXPECT_EQ(str_member(node, "process_path"), "/usr/bin/p" + std::to_string(i));
        EXPECT_EQ(str_member(node, "process_md5"), "md5");
        EXPECT_EQ(str_member(node, "process_cmd_line"), "p" + std::to_string(i) + " -x");
        EXPECT_EQ(str_member(node, "process_user_name"), "root");
        EXPECT_EQ(str_member(node, "process_app_type"), "type" + std::to_string(i));
    }
}

// Pairs the number of records on offer with the number of nodes expected in the report.
struct TreeCountCase {
    int records;
    int nodes; /* 0: no proc_trees member at all */
};

TEST_F(FormatTest, TreeSizeBothFormatters)
{
    // Covers no tree, a single node, exactly the limit of 16, and four records beyond it.
    const TreeCountCase cases[] = {{0, 0}, {1, 1}, {16, 16}, {20, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records");
        // Drops the previous case's records; add_tree_records appends, so they would otherwise
        // pile up.
        g_fake_tree = FakeTree{};
        add_tree_records(c.records);
        for (bool listening : {false, true}) {
            // Both counters go back to zero before each formatter, so the listening pass meets the
            // same records as the network pass and the fetch count covers one report.
            g_fake_pop_next = 0;
            g_fake_tree.fetches = 0;
            parse_report(listening ? format_listen_report(&header, &listen)
                                   : format_net_report(&header, &conn, nullptr),
                         envelope, body);
            const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
            if (c.nodes == 0) {
                EXPECT_EQ(trees, nullptr);
                EXPECT_EQ(member_names(body.get()), listening ? kListenBody : kNetBody);
            } else {
                ASSERT_TRUE(cJSON_IsArray(trees));
                EXPECT_EQ(cJSON_GetArraySize(trees), c.nodes);
                // The last node shows which records were kept: for 20 records it is process 115,
                // so the first 16 are written in order and the later ones dropped.
                EXPECT_EQ(num_member(cJSON_GetArrayItem(trees, c.nodes - 1), "process_id"),
                          100 + c.nodes - 1);
            }
            /* Never more than 16 fetches, and none after the first null. */
            EXPECT_EQ(g_fake_tree.fetches, std::min(c.records + 1, 16));
        }
    }
}

/* Timestamps are unsigned: 2^64-1 stays a large positive number. */
TEST_F(FormatTest, LargestTimestampIsPositive)
{
    header.timestamp = UINT64_MAX;
    for (bool listening : {false, true}) {
        const char *text = listening ? format_listen_report(&header, &listen)
                                     : format_net_report(&header, &conn, nullptr);
        parse_report(text, envelope, body);
        // A double cannot hold 2^64-1; both sides round to 2^64 and compare equal. A signed
        // conversion would give -1 instead.
        EXPECT_EQ(num_member(body.get(), "record_timestamp"), 18446744073709551615.0);
        if (!listening) {
            EXPECT_EQ(num_member(envelope.get(), "send_timestamp"), 18446744073709551615.0);
        }
        // Searches the raw text for a minus sign right after a timestamp's colon. This form finds
        // send_timestamp in the envelope; the next finds record_timestamp, whose closing quote is
        // escaped within `message`.
        EXPECT_EQ(strstr(text, "timestamp\":-"), nullptr) << text;
        EXPECT_EQ(strstr(text, "timestamp\\\":-"), nullptr) << text;
    }
}

/* Texts come back unchanged through both encodings; the body's quotation
 * marks are escaped in the envelope text. */
TEST_F(FormatTest, TextsWithQuotesBackslashesAndControls)
{
    const std::string cmd = "app.exe \"C:\\dir\\x y\" \\\\srv\\share \t\n\r\x01\x1f end";
    snprintf(proc->cmd_line, sizeof proc->cmd_line, "%s", cmd.c_str());
    add_tree_records(1);
    snprintf(g_fake_tree.records[0]->cmd_line, PROC_CMD_LINE_SIZE, "%s", cmd.c_str());
    for (bool listening : {false, true}) {
        // Lets the listening pass fetch the one tree record again; without it the proc_trees check
        // below would have no node to read.
        g_fake_pop_next = 0;
        const char *text = listening ? format_listen_report(&header, &listen)
                                     : format_net_report(&header, &conn, "q\"uote.example");
        parse_report(text, envelope, body);
        EXPECT_EQ(str_member(body.get(), "process_cmd_line"), cmd);
        const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
        EXPECT_EQ(str_member(cJSON_GetArrayItem(trees, 0), "process_cmd_line"), cmd);
        if (!listening) {
            EXPECT_EQ(str_member(body.get(), "query_name"), "q\"uote.example");
        }
        /* The envelope text holds no raw control character and carries the
         * body as an escaped string. */
        for (const char *p = text; *p; p++)
            EXPECT_GE((unsigned char)*p, 0x20) << "at " << (p - text);
        // Each body begins with record_time, so one pattern serves both formatters. It also fixes
        // the compact form, with no spaces around the colon or after the brace.
        EXPECT_NE(strstr(text, "\"message\":\"{\\\"record_time\\\":"), nullptr) << text;
    }
}

} // namespace
