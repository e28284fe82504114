/*
 * ctl_top_test.cpp - clt-netctl top's summary of the spool's last minutes:
 * processes and destinations counted and sorted, reports outside the window
 * left out (in a rotated segment or the active one), names from the DNS
 * reports, and tables that fit 80 columns with long names cut.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/host/ctl_top.h"
#include "tests/support/spool_lines.h"

namespace fs = std::filesystem;

namespace {

// Fixture that writes a small spool by hand: a rotated and an active segment of kind 3 for
// connections and listeners, and kind 5 for the DNS reports. Both tests read these files against a
// fixed time, so each count below can be worked out from SetUp.
class SpoolTop : public SpoolDirTest {
protected:
    time_t now = 0;
    void SetUp() override
    {
        SpoolDirTest::SetUp();
        ASSERT_TRUE(parse_time("2026-01-02 10:20:00", 0, &now));
        std::string three, five, old;
        auto add = [&](spool_report r, std::string *to) { *to += r.line() + "\n"; };
        spool_report curl; /* curl to two destinations, one twice */
        curl.time = "2026-01-02 10:15:00";
        for (const char *dst : {"93.184.216.34", "93.184.216.34", "198.51.100.9"}) {
            curl.dst_ip = dst;
            curl.event = "NETWORK_CONNECTION";
            add(curl, &three);
            curl.event = "DNS_QUERY";
            curl.name = dst[0] == '9' && dst[1] == '3' ? "example.com" : "other.example.net";
            add(curl, &five);
        }
        spool_report sshd;
        sshd.time = "2026-01-02 10:12:00";
        sshd.event = "LISTENING", sshd.pid = 812, sshd.path = "/usr/sbin/sshd", sshd.user = "root";
        sshd.src_ip = "0.0.0.0", sshd.src_port = 22;
        add(sshd, &three);
        spool_report longname = curl;
        longname.event = "NETWORK_CONNECTION";
        longname.path = "/opt/x/a-process-with-a-very-long-executable-name";
        longname.user = "a-user-with-a-long-name";
        longname.pid = 77;
        longname.dst_ip = "198.51.100.9";
        add(longname, &three);
        spool_report before = curl; /* outside the window, in the active file too */
        before.event = "NETWORK_CONNECTION";
        // One second before the window that opens at 10:10:00; a bound off by a second would let
        // it in.
        before.time = "2026-01-02 10:09:59";
        before.dst_ip = "203.0.113.1";
        add(before, &old);
        write("3.jsonl.0000000001", old);
        write("3.jsonl", old + three);
        write("5.jsonl", five);
    }
    top_options options()
    {
        top_options o;
        o.spool = dir;
        return o;
    }
};

TEST_F(SpoolTop, CountsAndSortsTheWindowsProcessesAndDestinations)
{
    top_summary s = top_read(options(), now);
    EXPECT_EQ(s.since, "2026-01-02 10:10:00");
    // Three from curl, one from sshd and one from the long-named process. The three DNS reports in
    // 5.jsonl give names but are not in this count.
    EXPECT_EQ(s.reports, 5);
    ASSERT_EQ(s.processes.size(), 3u);
    EXPECT_EQ(s.processes[0].process, "curl");
    EXPECT_EQ(s.processes[0].reports, 3);
    EXPECT_EQ(s.processes[0].destinations, 2);
    EXPECT_EQ(s.processes[0].names, 2);
    EXPECT_EQ(s.processes[1].pid, 77) << "one destination before sshd's none";
    EXPECT_EQ(s.processes[2].process, "sshd");
    ASSERT_EQ(s.destinations.size(), 2u);
    // Both destinations have two reports, so the order rests on the processes: curl and the
    // long-named one reached this address, curl alone the other.
    EXPECT_EQ(s.destinations[0].destination, "198.51.100.9:443");
    EXPECT_EQ(s.destinations[0].processes, 2);
    EXPECT_EQ(s.destinations[0].name, "other.example.net");
    EXPECT_EQ(s.destinations[1].destination, "93.184.216.34:443");
    EXPECT_EQ(s.destinations[1].reports, 2);

    top_options wide = options();
    // Fifteen minutes back is 10:05:00, which takes in 10:09:59, so the five reports become seven.
    wide.minutes = 15;
    EXPECT_EQ(top_read(wide, now).reports, 7) << "the old report, from both segments";
    top_options only = options();
    only.filter.process = "ss*";
    EXPECT_EQ(top_read(only, now).reports, 1);
}

TEST_F(SpoolTop, TablesFitEightyColumnsAndCutLongNames)
{
    top_summary s = top_read(options(), now);
    std::string text = top_text(s, 10);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 80u) << line;
    // Process names are cut to 24 characters and users to 16, the last of them being the ~ that
    // marks the cut.
    EXPECT_NE(text.find("a-process-with-a-very-l~      77 a-user-with-a-l~ "), std::string::npos) << text;
    EXPECT_NE(text.find("curl                        4242 alice                   3      2      2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("198.51.100.9:443                      2      2 other.example.net\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(top_text(s, 1).find("sshd"), std::string::npos) << "one row of each";

    std::string json = top_json(s, 10);
    // Position 0 pins the start of the text, key order included; what follows the first process is
    // not compared.
    EXPECT_EQ(json.find("{\"since\":\"2026-01-02 10:10:00\",\"until\":\"2026-01-02 10:20:00\","
                        "\"reports\":5,\"processes\":[{\"process\":\"curl\",\"pid\":4242,"
                        "\"user\":\"alice\",\"reports\":3,\"destinations\":2,\"names\":2}"),
              0u)
        << json;
}

} // namespace
