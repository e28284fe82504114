/*
 * spool_lines.h - spool lines as the agent writes them, for the tests of
 * clt-netctl's readers: the body's JSON text inside the envelope's
 * "message" string.
 */
#ifndef CLT_TESTS_SPOOL_LINES_H
#define CLT_TESTS_SPOOL_LINES_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

/* The envelope around BODY; listening envelopes have no send_timestamp. */
inline std::string spool_envelope(const std::string &seq, const std::string &body, bool timestamp = true)
{
    std::string quoted;
    for (char c : body) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "{\"send_time\":\"2026-01-02 10:11:12\"," +
           std::string(timestamp ? "\"send_timestamp\":1767348672123," : "") +
           "\"host_uuid\":\"u1\",\"host_ip\":\"192.0.2.2\",\"ip_list\":\"192.0.2.2\",\"seq_id\":\"" +
           seq + "\",\"app_name\":\"dolk-windows\",\"message\":\"" + quoted + "\"}";
}

/* One report of any kind, its members chosen by the test. */
struct spool_report {
    std::string seq = "1";
    std::string event = "NETWORK_CONNECTION"; /* or DNS_QUERY, LISTENING */
    std::string time = "2026-01-02 10:11:12";
    long pid = 4242;
    std::string path = "/usr/bin/curl";
    std::string user = "alice";
    std::string src_ip = "192.0.2.2";
    long src_port = 50412;
    std::string dst_ip = "93.184.216.34"; /* connections */
    long dst_port = 443;
    std::string name = "example.com"; /* DNS queries; their results are dst_ip */

    std::string line() const
    {
        std::string body = "{\"record_time\":\"" + time + "\",\"record_timestamp\":1767348672123,"
                           "\"event_id\":\"" + event + "\",\"process_id\":" + std::to_string(pid) +
                           ",\"process_guid\":\"77\",\"process_path\":\"" + path +
                           "\",\"process_cmd_line\":\"" + path + " -x\",";
        body += std::string(event == "LISTENING" ? "\"process_user_name\"" : "\"process_user\"") +
                ":\"" + user + "\",\"protocol\":\"tcp\",\"src_ip\":\"" + src_ip +
                "\",\"src_port\":" + std::to_string(src_port);
        if (event == "NETWORK_CONNECTION")
            body += ",\"dst_ip\":\"" + dst_ip + "\",\"dst_port\":" + std::to_string(dst_port);
        if (event == "DNS_QUERY")
            body += ",\"query_name\":\"" + name + "\",\"query_status\":1,\"query_results\":\"" + dst_ip + "\"";
        /* An ancestor with other values, which no filter may take for the report's. */
        body += ",\"proc_trees\":[{\"process_id\":1,\"process_path\":\"/sbin/init\","
                "\"process_user_name\":\"root\"}]}";
        return spool_envelope(seq, body, event != "LISTENING");
    }
};

/* A spool folder of the test's own, removed after it. */
class SpoolDirTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/clt_spool_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
    }
    void append(const std::string &name, const std::string &text)
    {
        std::ofstream(dir + "/" + name, std::ios::app | std::ios::binary) << text;
    }
};

#endif
