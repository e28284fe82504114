/*
 * utf8_report_test.cpp - reports about a process whose path, command line
 * and user hold bytes that are no UTF-8 (0xFF, 0xFE, a character cut in
 * two), and a header text cut the same way: every report, envelope and
 * body, is strict UTF-8 JSON that a reader requiring the whole text takes
 * as it is; the bad bytes read as U+FFFD.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "src/listening_upload_test.h"
#include "src/network_upload_test.h"
#include "tests/module_report/report_test_util.h"
#include "tests/support/utf8_check.h"

using namespace report_test;

namespace {

#define R "\xEF\xBF\xBD" /* U+FFFD */

/* The text parsed strictly: the whole of it must be one JSON value. */
json_ptr parse_strict(const char *text)
{
    const char *end = nullptr;
    return json_ptr(cJSON_ParseWithOpts(text, &end, 1), cJSON_Delete);
}

class Utf8ReportTest : public ReportEventsTest {
protected:
    void SetUp() override
    {
        ReportEventsTest::SetUp();
        header.host_uuid = "uuid-\xC3";
        proc = make_proc(4321, 42, PROC_GUID_PLAIN, "/opt/\xFF\xFE/app", "app --x=\xE2\x82",
                         "0123456789abcdef0123456789abcdef", "al\xFFice");
        g_fake_tree.records.push_back(make_proc(1, 7, PROC_GUID_PLAIN, "/sbin/in\xFFit"));
        make_events();
    }

    /* Checks one report text and returns its body. */
    json_ptr strict_body(const char *text)
    {
        EXPECT_NE(text, nullptr);
        if (!text)
            return json_ptr(nullptr, cJSON_Delete);
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        json_ptr env = parse_strict(text);
        EXPECT_TRUE(env) << text;
        if (!env)
            return json_ptr(nullptr, cJSON_Delete);
        EXPECT_EQ(str_member(env.get(), "host_uuid"), "uuid-" R);
        std::string message = str_member(env.get(), "message");
        EXPECT_TRUE(is_valid_utf8(message)) << message;
        json_ptr body = parse_strict(message.c_str());
        EXPECT_TRUE(body) << message;
        return body;
    }
};

TEST_F(Utf8ReportTest, ConnectionAndDnsReportsAreStrictUtf8)
{
    for (const char *name : {(const char *)nullptr, "bad\xFFname.example"}) {
        json_ptr body = strict_body(format_net_report(&header, &conn, name));
        ASSERT_TRUE(body);
        EXPECT_EQ(str_member(body.get(), "process_path"), "/opt/" R R "/app");
        EXPECT_EQ(str_member(body.get(), "process_cmd_line"), "app --x=" R);
        EXPECT_EQ(str_member(body.get(), "process_user"), "al" R "ice");
        if (name) {
            EXPECT_EQ(str_member(body.get(), "query_name"), "bad" R "name.example");
        }
        const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
        ASSERT_EQ(cJSON_GetArraySize(trees), 1);
        EXPECT_EQ(str_member(cJSON_GetArrayItem(trees, 0), "process_path"), "/sbin/in" R "it");
    }
}

TEST_F(Utf8ReportTest, ListeningReportIsStrictUtf8)
{
    json_ptr body = strict_body(format_listen_report(&header, &listen));
    ASSERT_TRUE(body);
    EXPECT_EQ(str_member(body.get(), "process_path"), "/opt/" R R "/app");
    EXPECT_EQ(str_member(body.get(), "process_user_name"), "al" R "ice");
}

/* Processes whose 1 KB path and command line are bad bytes throughout, in
 * the report and in every node of a full tree: raw, such a report fits its
 * buffers; U+FFFD for each byte would triple them.  The report is never
 * lost: each bad byte reads U+FFFD when the whole report fits that way, and
 * '?' when it does not. */
class Utf8RoomTest : public ReportEventsTest {};

TEST_F(Utf8RoomTest, BadBytesNeverCostAReportThatFitsRaw)
{
    const std::string bad(1024, '\xFF');
    const struct {
        int nodes;
        const char *each_byte;
    } cases[] = {{2, R}, {16, "?"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " tree nodes");
        proc = make_proc(4321, 42, PROC_GUID_PLAIN, bad, bad);
        g_fake_tree.records.clear();
        for (int i = 0; i < c.nodes; i++)
            g_fake_tree.records.push_back(make_proc(100 + i, 7, PROC_GUID_PLAIN, bad, bad));
        make_events();
        std::string expected;
        for (size_t i = 0; i < bad.size(); i++)
            expected += c.each_byte;

        auto text_of = [](const char *t) { return std::string(t ? t : ""); };
        std::string reports[3];
        reports[0] = text_of(format_net_report(&header, &conn, nullptr));
        reports[1] = text_of(format_net_report(&header, &conn, "example.com"));
        g_fake_pop_next = 0;
        reports[2] = text_of(format_listen_report(&header, &listen));
        for (const std::string &text : reports) {
            ASSERT_FALSE(text.empty()) << "the report was lost";
            EXPECT_TRUE(is_valid_utf8(text));
            json_ptr env = parse_strict(text.c_str());
            ASSERT_TRUE(env);
            json_ptr body = parse_strict(str_member(env.get(), "message").c_str());
            ASSERT_TRUE(body);
            EXPECT_EQ(str_member(body.get(), "process_path"), expected);
            const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
            ASSERT_EQ(cJSON_GetArraySize(trees), c.nodes);
            for (int i = 0; i < c.nodes; i++) {
                EXPECT_EQ(str_member(cJSON_GetArrayItem(trees, i), "process_path"), expected);
                EXPECT_EQ(str_member(cJSON_GetArrayItem(trees, i), "process_cmd_line"), expected);
            }
        }
    }
}

#undef R

} // namespace
