/*
 * ctl_query_test.cpp - clt-netctl tail as a query: the times journalctl
 * takes, globs, address prefixes, the direction the spool tells, every
 * filter against reports of the three kinds (an ancestor's values never
 * count), -n over rotated segments read in their order, and a segment
 * gone between listing and reading.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/host/ctl_query.h"
#include "agent/host/ctl_spool.h"
#include "agent/host/ctl_tail.h"
#include "tests/support/spool_lines.h"

namespace fs = std::filesystem;

namespace {

/* Local time is UTC while a test of times runs. */
class UtcClock : public ::testing::Test {
protected:
    // A copy, because the pointer getenv returns may no longer be good after setenv changes the
    // variable.
    std::string saved;
    // Keeps an unset TZ apart from an empty one; both leave the saved text empty, but only the
    // first may be restored with unsetenv.
    bool had = false;
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had = tz != nullptr;
        saved = tz ? tz : "";
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ now, as not each of its time functions
        // rereads it.
        tzset();
    }
    void TearDown() override
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST_F(UtcClock, TimesAsJournalctlTakesThem)
{
    const time_t now = 1767348672; /* 2026-01-02 10:11:12 UTC */
    const time_t midnight = 1767312000;
    // Times without an offset are local, which the fixture makes UTC. Missing seconds are 0, so
    // 10:11 is 12 s before now, and a time alone takes today's date. An offset is taken off:
    // 12:11:12+02:00 and 05:11:12-0500 are both 10:11:12 UTC. Two units add up, 1h 30min being
    // 5400 s. Month 13, hour 25 and an offset of a single digit are refused, not carried over.
    const struct {
        const char *text;
        bool ok;
        time_t want;
    } cases[] = {
        {"now", true, now},
        {"today", true, midnight},
        {"yesterday", true, midnight - 86400},
        {"tomorrow", true, midnight + 86400},
        {"-10min", true, now - 600},
        {"+1h 30min", true, now + 5400},
        {"-2d", true, now - 172800},
        {"2 days ago", true, now - 172800},
        {"90s ago", true, now - 90},
        {"@1767348000", true, 1767348000},
        {"2026-01-02", true, midnight},
        {"2026-01-02 10:11:12", true, now},
        {"2026-01-02 10:11", true, now - 12},
        {"2026-01-02T10:11:12", true, now},
        {"2026-01-02T10:11:12Z", true, now},
        {"2026-01-02T12:11:12+02:00", true, now},
        {"2026-01-02T05:11:12-0500", true, now},
        {"10:11:12", true, now},
        {"", false, 0},
        {"next week", false, 0},
        {"-10parsecs", false, 0},
        {"2026-13-02", false, 0},
        {"2026-01-02 25:00", false, 0},
        {"2026-01-02T10:11:12+2", false, 0},
        {"@", false, 0},
    };
    for (const auto &c : cases) {
        time_t got = 0;
        EXPECT_EQ(parse_time(c.text, now, &got), c.ok) << c.text;
        // The result is compared only after success; a refused text makes no promise about it.
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
    EXPECT_EQ(local_time_text(now), "2026-01-02 10:11:12");
}

TEST(CtlQuery, GlobsAndAddressPrefixes)
{
    // A backslash makes the next character literal, and a bracket that is never closed stands for
    // itself. The pattern must cover the whole text, so curl does not match curl2. Letter case is
    // ignored only when fold is set, as the last two rows show with the same pair.
    const struct {
        const char *pattern, *text;
        bool fold, want;
    } globs[] = {
        {"curl", "curl", false, true},      {"cur*", "curl", false, true},
        {"*l", "curl", false, true},        {"c?rl", "curl", false, true},
        {"c[tu]rl", "curl", false, true},   {"c[!u]rl", "curl", false, false},
        {"c[a-v]rl", "curl", false, true},  {"curl", "curl2", false, false},
        {"*", "", false, true},             {"a*b*c", "axxbyyc", false, true},
        {"a*b*c", "axxbyy", false, false},  {"\\*", "*", false, true},
        {"\\*", "x", false, false},         {"[", "[", false, true},
        {"*.EXAMPLE.com", "www.example.COM", true, true},
        {"*.EXAMPLE.com", "www.example.COM", false, false},
    };
    for (const auto &g : globs)
        EXPECT_EQ(glob_match(g.pattern, g.text, g.fold), g.want) << g.pattern << " " << g.text;

    // Prefix lengths need not end on a byte: with /9 only the top bit of the second byte counts,
    // so 127 is inside and 128 outside. An address without a length must match in full. An IPv4
    // address and its IPv6-mapped form are kept apart, and "::" in the last row fills two groups
    // to make eight.
    const struct {
        const char *prefix, *addr;
        bool want;
    } addresses[] = {
        {"10.1.2.0/24", "10.1.2.77", true},   {"10.1.2.0/24", "10.1.3.1", false},
        {"10.1.2.3", "10.1.2.3", true},       {"10.1.2.3", "10.1.2.30", false},
        {"0.0.0.0/0", "192.0.2.1", true},     {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/9", "10.128.0.1", false},  {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false}, {"::1", "::1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true}, {"10.0.0.1", "::ffff:10.0.0.1", false},
        {"fe80::1:2:3:4:5", "fe80:0:0:1:2:3:4:5", true},
    };
    for (const auto &a : addresses) {
        address_prefix p;
        // A failed parse leaves nothing sensible to compare with, so the test stops here.
        ASSERT_TRUE(parse_address_prefix(a.prefix, &p)) << a.prefix;
        EXPECT_EQ(address_in(p, a.addr), a.want) << a.prefix << " " << a.addr;
    }
    address_prefix p;
    for (const char *bad : {"10.0.0", "10.0.0.256", "10.0.0.1/33", "1:2:3:4:5:6:7:8:9", "1::2::3",
                            "::1/129", "example.com", "10.0.0.1/", ""})
        EXPECT_FALSE(parse_address_prefix(bad, &p)) << bad;
}

TEST(CtlQuery, DirectionIsWhatTheListeningReportsAndThePortsTell)
{
    listening_set listening = {{"0.0.0.0", 22}, {"127.0.0.2", 18082}};
    port_range eph; /* 32768..65535 */
    // A known listener on the local address and port decides for in. Otherwise a local port in the
    // outbound range with a remote port outside it means out, as 50412 to 443; both inside says
    // nothing. Local port 8080 with remote 50000 looks like an accepted connection, but stays
    // unknown without a listener. DNS queries have no remote port here, so only the listener can
    // tell.
    const struct {
        const char *event, *src_ip;
        long sport, dport;
        report_direction want;
    } cases[] = {
        {"LISTENING", "0.0.0.0", 22, -1, report_direction::listen},
        {"NETWORK_CONNECTION", "192.0.2.2", 22, 51000, report_direction::in},     /* any address */
        {"NETWORK_CONNECTION", "127.0.0.2", 18082, 40539, report_direction::in},
        {"NETWORK_CONNECTION", "127.0.0.3", 18082, 40539, report_direction::unknown}, /* not that address */
        {"NETWORK_CONNECTION", "192.0.2.2", 50412, 443, report_direction::out},
        {"NETWORK_CONNECTION", "192.0.2.2", 50412, 40000, report_direction::unknown}, /* both outbound ports */
        {"NETWORK_CONNECTION", "192.0.2.2", 8080, 50000, report_direction::unknown}, /* no listener known */
        {"DNS_QUERY", "192.0.2.2", 22, -1, report_direction::in},
        {"DNS_QUERY", "192.0.2.2", 50412, -1, report_direction::unknown},
    };
    for (const auto &c : cases) {
        report_fields r;
        r.event_id = c.event;
        r.src_ip = c.src_ip;
        r.src_port = c.sport;
        r.dst_port = c.dport;
        EXPECT_EQ(direction_of(r, listening, eph), c.want) << c.event << " " << c.src_ip << ":" << c.sport;
    }
}

/* ---- filters over a spool of segments ------------------------------------ */

class SpoolQuery : public SpoolDirTest {
protected:
    void SetUp() override
    {
        // The directory and write() come from the base fixture, so its set-up runs before any
        // segment is written.
        SpoolDirTest::SetUp();
        /* Oldest first: two rotated segments of each kind, then the active. */
        spool_report sshd;
        // This report in the oldest segment is what later lets the connection on port 22 be told
        // as incoming.
        sshd.seq = "1", sshd.event = "LISTENING", sshd.pid = 812, sshd.path = "/usr/sbin/sshd";
        sshd.user = "root", sshd.src_ip = "0.0.0.0", sshd.src_port = 22, sshd.time = "2026-01-02 09:00:00";
        spool_report out = {};
        out.seq = "2", out.time = "2026-01-02 10:00:00";
        spool_report in = {};
        in.seq = "3", in.event = "NETWORK_CONNECTION", in.pid = 812, in.path = "/usr/sbin/sshd";
        in.user = "root", in.src_port = 22, in.dst_ip = "198.51.100.7", in.dst_port = 51000;
        in.time = "2026-01-02 11:00:00";
        spool_report wget = {};
        wget.seq = "4", wget.pid = 5151, wget.path = "/usr/bin/wget", wget.user = "bob";
        wget.dst_ip = "10.9.8.7", wget.dst_port = 8443, wget.time = "2026-01-02 12:00:00";
        // Copied after the connections are filled in, so each query shares its connection's
        // process, user and time. Only the query report holds the name files.Example.org, yet
        // --name finds the wget connection as well, so the name has to reach it from there.
        spool_report dns_out = out, dns_wget = wget;
        dns_out.event = dns_wget.event = "DNS_QUERY";
        dns_wget.name = "files.Example.org";
        write("3.jsonl.0000000001", sshd.line() + "\n");
        write("3.jsonl.0000000002", out.line() + "\n" + in.line() + "\n");
        write("3.jsonl", wget.line() + "\n");
        write("5.jsonl.0000000007", dns_out.line() + "\n");
        write("5.jsonl", dns_wget.line() + "\n");
        write("3.jsonl.123", "not a segment of ours\n"); /* not ten digits: not read */
    }
    /* The events and pids of what tail -n N with ARGS shows, "EVENT/PID ...". */
    std::string query(const std::vector<std::string> &args, long n = -1)
    {
        tail_options o;
        o.spool = dir;
        // 100 is more than the six reports written, so a query without a count shows all that
        // match; 0 is passed on as it is.
        o.initial = n < 0 ? 100 : n;
        std::vector<std::string> argv = args;
        for (size_t i = 0; i < argv.size(); i++) {
            std::string why;
            // The index goes in by pointer so that the parser can step over an option's value; the
            // loop's own i++ then reaches the next option. The fixed time given as now has no
            // effect on these tests, as their --since and --until are full dates.
            EXPECT_EQ(parse_filter_option(argv, &i, 1767348672, &o.filter, &why), 1) << argv[i] << why;
        }
        spool_tail tail(o);
        std::string shown;
        for (const std::string &line : tail.start()) {
            // The date and time take 19 characters and a space follows, so the event starts at
            // column 20. The pid is what stands between the first pair of square brackets.
            size_t ev = line.find(' ', 20);
            size_t br = line.find('[');
            shown += (shown.empty() ? "" : " ") + line.substr(20, ev - 20) + "/" +
                     line.substr(br + 1, line.find(']') - br - 1);
        }
        return shown;
    }
};

TEST_F(SpoolQuery, EachFilterAlone)
{
    // With no filter the two kinds are merged by time, and at equal times the connection comes
    // before the query. --process compares the file name without its directory, --port matches
    // either end, and --dest also finds queries by their address. --since includes a report at
    // exactly the given time. --direction out leaves out queries, whose direction is not known.
    const struct {
        std::vector<std::string> args;
        const char *shown;
    } cases[] = {
        {{}, "LISTENING/812 NETWORK_CONNECTION/4242 DNS_QUERY/4242 NETWORK_CONNECTION/812 "
             "NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--pid", "812"}, "LISTENING/812 NETWORK_CONNECTION/812"},
        {{"--pid", "1"}, ""}, /* the ancestor in proc_trees is not the process */
        {{"--process", "sshd"}, "LISTENING/812 NETWORK_CONNECTION/812"},
        {{"--process", "w*"}, "NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--process", "init"}, ""},
        {{"--user", "bob"}, "NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--user", "r??t"}, "LISTENING/812 NETWORK_CONNECTION/812"},
        {{"--dest", "10.0.0.0/8"}, "NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--dest", "93.184.216.34"}, "NETWORK_CONNECTION/4242 DNS_QUERY/4242"},
        {{"--port", "22"}, "LISTENING/812 NETWORK_CONNECTION/812"},
        {{"--port", "8443"}, "NETWORK_CONNECTION/5151"},
        {{"--name", "*.example.ORG"}, "NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--name", "example.com"}, "NETWORK_CONNECTION/4242 DNS_QUERY/4242"},
        {{"--direction", "listen"}, "LISTENING/812"},
        {{"--direction", "in"}, "NETWORK_CONNECTION/812"},
        {{"--direction", "out"}, "NETWORK_CONNECTION/4242 NETWORK_CONNECTION/5151"},
        {{"--since", "2026-01-02 10:00:00"}, "NETWORK_CONNECTION/4242 DNS_QUERY/4242 "
                                             "NETWORK_CONNECTION/812 NETWORK_CONNECTION/5151 DNS_QUERY/5151"},
        {{"--until", "2026-01-02 10:59"}, "LISTENING/812 NETWORK_CONNECTION/4242 DNS_QUERY/4242"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &a : c.args)
            what += a + " ";
        EXPECT_EQ(query(c.args), c.shown) << what;
    }
}

TEST_F(SpoolQuery, FiltersCombineAndMinusNTakesTheLastAcrossSegments)
{
    // Filters given together must all hold for a report to be shown.
    EXPECT_EQ(query({"--process", "curl", "--direction", "out"}), "NETWORK_CONNECTION/4242");
    EXPECT_EQ(query({"--user", "root", "--port", "22", "--since", "2026-01-02 10:30"}), "NETWORK_CONNECTION/812");
    EXPECT_EQ(query({"--pid", "5151", "--name", "nothing.test"}), "");
    // The last two are counted after merging, so they are one report of each kind and not two of
    // the same file.
    EXPECT_EQ(query({}, 2), "NETWORK_CONNECTION/5151 DNS_QUERY/5151");
    // The count applies to matching reports: the active segment has none on port 22, so the reader
    // has to go back to a rotated one.
    EXPECT_EQ(query({"--port", "22"}, 1), "NETWORK_CONNECTION/812") << "from the rotated segment";
    EXPECT_EQ(query({}, 0), "");
}

TEST_F(SpoolQuery, LinesShowTheDirectionWithTheLocaleArrows)
{
    tail_options o;
    o.spool = dir;
    o.initial = 100;
    // Leaves the four reports of the first kind, so the indexes below follow the order listening,
    // curl, sshd's connection, wget.
    o.show5 = false;
    o.arrows = k_arrows_ascii;
    std::vector<std::string> lines = spool_tail(o).start();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("192.0.2.2:50412 -> 93.184.216.34:443 (example.com)"), std::string::npos) << lines[1];
    // The local end stays on the left for an incoming connection too; the arrow turns, not the
    // addresses.
    EXPECT_NE(lines[2].find("192.0.2.2:22 <- 198.51.100.7:51000"), std::string::npos) << lines[2];
    o.arrows = k_arrows_utf8;
    lines = spool_tail(o).start();
    EXPECT_NE(lines[2].find("192.0.2.2:22 ← 198.51.100.7:51000"), std::string::npos) << lines[2];

    /* Without the listening report the accepted connection's direction is
     * not known, and said so. */
    fs::remove(dir + "/3.jsonl.0000000001");
    // A new spool_tail reads the directory afresh, so it does not know the removed listener. One
    // line fewer moves the sshd connection from index 2 to 1.
    lines = spool_tail(o).start();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("192.0.2.2:22 <?> 198.51.100.7:51000"), std::string::npos) << lines[1];
}

TEST_F(SpoolQuery, SegmentsInTheirOrderAndOneGoneBeforeItIsRead)
{
    EXPECT_EQ(spool_segment_names(dir, "3"),
              (std::vector<std::string>{"3.jsonl.0000000001", "3.jsonl.0000000002", "3.jsonl"}));
    EXPECT_EQ(spool_segment_names(dir, "5"), (std::vector<std::string>{"5.jsonl.0000000007", "5.jsonl"}));

    // Has to be built before the removal below, since it is the listing made here that still names
    // the vanished segment. Reading must pass over that name and go on with the active file.
    segment_reader reader(dir, "3");
    fs::remove(dir + "/3.jsonl.0000000002"); /* removed for room after the listing */
    write("3.jsonl", "");
    // Opening this way empties the file first, and the temporary stream closes at the end of the
    // statement, so the bytes are on file before the loop reads them.
    std::ofstream(dir + "/3.jsonl", std::ios::binary) << "a\nb\nhalf";
    std::vector<std::string> lines;
    const char *line;
    size_t len;
    while (reader.next(&line, &len))
        lines.push_back(std::string(line, len));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("LISTENING"), std::string::npos);
    EXPECT_EQ(lines[1], "a");
    EXPECT_EQ(lines[2], "b");
    EXPECT_TRUE(reader.active().found);
    // "a" and "b" with their newlines make 4 bytes. An offset past "half" would lose the start of
    // that line once the rest is written.
    EXPECT_EQ(reader.active().offset, 4) << "the half line is left for the follower";
}

} // namespace
