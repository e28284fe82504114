/*
 * limiter_test.cpp - the gates before a report, on the test clock: the
 * per-destination limiter with its two-hour generations, the upload-interval
 * repeat suppression with its clean, and the listening pipeline's
 * (port, executable) repeat table.  The tables are made here as the
 * start-up makes them.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "src/clt_net_impl_test.h"
#include "src/listening_upload_test.h"
#include "src/network_upload_test.h"
#include "tests/module_report/report_test_util.h"

using namespace report_test;

namespace {

conn_info make_conn(const char *src, const char *dst, uint32_t dport)
{
    conn_info c;
    memset(&c, 0, sizeof c);
    strcpy(c.protocol, "tcp");
    snprintf(c.src_ip, sizeof c.src_ip, "%s", src);
    snprintf(c.dst_ip, sizeof c.dst_ip, "%s", dst);
    c.saddr = inet_addr(src); /* what the gates key on */
    c.daddr = inet_addr(dst);
    c.src_port = 50000;
    c.dst_port = dport;
    return c;
}

/* Puts the settings, tables and static times back to a fresh start. */
class GateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_net_cnt_hash_capacity = 1024;
        g_upl_time_hash_capacity = 1024;
        g_catch_net_cnt_max = 1024;
        g_upl_time_interval = 600;
        g_upl_time_clean = 60;
        g_net_cnt_build_time = 0;
        g_upl_clean_time = 0;
        g_listen_clean_time = 0;
        g_net_cnt = xhash_create(free, 0);
        g_upl_time = xhash_create(nullptr, 0);
        g_listen_port = xhash_create(nullptr, 0);
        ASSERT_TRUE(g_net_cnt && g_upl_time && g_listen_port);
        set_now(10000);
    }
    void TearDown() override
    {
        for (xhash **t : {&g_net_cnt, &g_upl_time, &g_listen_port}) {
            if (*t)
                xhash_destroy(*t);
            *t = nullptr;
        }
        g_net_cnt_build_time = 0;
        g_upl_clean_time = 0;
        g_listen_clean_time = 0;
        tavbase_test_clear_clock();
    }

    /* The counter record of a destination, or null. */
    net_cnt_value *counter(const conn_info &c)
    {
        net_cnt_key key{inet_addr(c.dst_ip), htons((uint16_t)c.dst_port)};
        void *v = nullptr;
        return xhash_search(g_net_cnt, &key, sizeof key, &v) == 0 ? (net_cnt_value *)v : nullptr;
    }
};

/* ---- limiter ----------------------------------------------------------- */

TEST_F(GateTest, DestinationRefusedAtItsLimit)
{
    conn_info c = make_conn("192.168.1.10", "203.0.113.7", 443);
    for (int i = 1; i <= 1023; i++)
        ASSERT_EQ(check_net_cnt(&c), 0) << "connection " << i;
    EXPECT_EQ(check_net_cnt(&c), -1);
    EXPECT_EQ(check_net_cnt(&c), -1);
    /* Refused connections are still counted. */
    ASSERT_NE(counter(c), nullptr);
    EXPECT_EQ(counter(c)->cnt, 1025u);
    EXPECT_EQ(counter(c)->cap_time, 10000u);
}

TEST_F(GateTest, PortsCountedApartSourceIgnored)
{
    g_catch_net_cnt_max = 10;
    conn_info a = make_conn("192.168.1.10", "203.0.113.7", 443);
    conn_info b = make_conn("192.168.1.10", "203.0.113.7", 80);
    conn_info a_other_src = make_conn("10.0.0.9", "203.0.113.7", 443);
    for (int i = 0; i < 5; i++) {
        check_net_cnt(&a);
        check_net_cnt(&a_other_src);
        check_net_cnt(&b);
    }
    EXPECT_EQ(counter(a)->cnt, 10u);
    EXPECT_EQ(counter(b)->cnt, 5u);
    EXPECT_EQ(xhash_count(g_net_cnt), 2u);
    EXPECT_EQ(check_net_cnt(&b), 0);
    EXPECT_EQ(check_net_cnt(&a), -1);
}

struct GenerationCase {
    uint64_t later;     /* clock of the second call */
    bool new_generation;
};

TEST_F(GateTest, GenerationsOfTwoHours)
{
    const GenerationCase cases[] = {
        {10000 + 7199, false},
        {10000 + 7200, true},
        {10000 + 100000, true},
        {9999, true}, /* the clock went back */
        {0, true},
    };
    for (const auto &gc : cases) {
        SCOPED_TRACE(testing::Message() << "second call at " << gc.later);
        g_net_cnt_build_time = 0;
        xhash_clear(g_net_cnt);
        conn_info c = make_conn("192.168.1.10", "203.0.113.7", 443);
        set_now(10000);
        check_net_cnt(&c);
        check_net_cnt(&c);
        EXPECT_EQ(g_net_cnt_build_time, 10000u);
        set_now(gc.later);
        check_net_cnt(&c);
        EXPECT_EQ(counter(c)->cnt, gc.new_generation ? 1u : 3u);
        EXPECT_EQ(g_net_cnt_build_time, gc.new_generation ? (uint32_t)gc.later : 10000u);
    }
}

TEST_F(GateTest, FullCounterTableLetsNewDestinationsPassUncounted)
{
    g_net_cnt_hash_capacity = 10;
    g_catch_net_cnt_max = 3;
    LogCapture log;
    for (int i = 0; i < 10; i++) {
        conn_info c = make_conn("192.168.1.10", ("203.0.113." + std::to_string(i)).c_str(), 443);
        check_net_cnt(&c);
    }
    conn_info extra = make_conn("192.168.1.10", "198.51.100.1", 443);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(check_net_cnt(&extra), 0);
    EXPECT_EQ(counter(extra), nullptr);
    EXPECT_EQ(log.count_containing("g_net_cnt hashtable full"), 5);
    /* Destinations already known are still limited. */
    conn_info known = make_conn("192.168.1.10", "203.0.113.0", 443);
    check_net_cnt(&known);
    EXPECT_EQ(check_net_cnt(&known), -1);
}

/* ---- repeat suppression ------------------------------------------------ */

TEST_F(GateTest, UploadIntervalBoundary)
{
    conn_info c = make_conn("192.168.1.10", "203.0.113.7", 443);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), 0);
    set_now(10000 + 599);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), -1);
    set_now(10000 + 600);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), 0);
    /* The window now runs from the re-report; a refused repeat does not
     * move it. */
    set_now(10000 + 600 + 300);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), -1);
    set_now(10000 + 600 + 599);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), -1);
    set_now(10000 + 1200);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), 0);
}

TEST_F(GateTest, StoredTimeLaterThanNowCountsAsExpired)
{
    conn_info c = make_conn("192.168.1.10", "203.0.113.7", 443);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), 0);
    set_now(9990);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), 0);
    set_now(9991);
    EXPECT_EQ(check_upl_time(&c, nullptr, 0), -1); /* the time was replaced */
}

TEST_F(GateTest, NamesGiveDistinctConnections)
{
    conn_info c = make_conn("192.168.1.10", "203.0.113.7", 443);
    struct { const char *name; uint32_t len; int expect; } cases[] = {
        {nullptr, 0, 0},
        {"a.example", 9, 0},
        {"b.example", 9, 0},
        {"a.example", 9, -1},
        {"a.example", 0, -1}, /* a length of 0 is no name */
        {"", 0, -1},
        {"a.example", 5, 0},  /* only the given bytes count: "a.exa" */
    };
    for (const auto &k : cases)
        EXPECT_EQ(check_upl_time(&c, k.name, k.len), k.expect)
            << (k.name ? k.name : "(null)") << "/" << k.len;
    /* Another source or destination port is another connection; the
     * source port is not part of it. */
    conn_info other_src = make_conn("192.168.1.11", "203.0.113.7", 443);
    conn_info other_port = make_conn("192.168.1.10", "203.0.113.7", 8443);
    conn_info other_sport = c;
    other_sport.src_port = 1;
    EXPECT_EQ(check_upl_time(&other_src, nullptr, 0), 0);
    EXPECT_EQ(check_upl_time(&other_port, nullptr, 0), 0);
    EXPECT_EQ(check_upl_time(&other_sport, nullptr, 0), -1);

    upl_time_key plain{inet_addr("192.168.1.10"), inet_addr("203.0.113.7"), 443, 0};
    void *v = nullptr;
    EXPECT_EQ(xhash_search(g_upl_time, &plain, sizeof plain, &v), 0);
    upl_time_key named{plain.sip, plain.dip, 443, velmar_crc32("a.example", 9)};
    EXPECT_EQ(xhash_search(g_upl_time, &named, sizeof named, &v), 0);
}

/* Fills g_upl_time with `n` connections reported at the given ages. */
void fill_upl_time(uint32_t now, const std::vector<uint32_t> &ages)
{
    int i = 0;
    for (uint32_t age : ages) {
        conn_info c = make_conn("192.168.1.10", "203.0.113.7", 1000 + i++);
        set_now(now - age);
        check_upl_time(&c, nullptr, 0);
    }
}

bool remembered(uint32_t dport)
{
    upl_time_key key{inet_addr("192.168.1.10"), inet_addr("203.0.113.7"), dport, 0};
    void *v = nullptr;
    return xhash_search(g_upl_time, &key, sizeof key, &v) == 0;
}

/* A clean removes entries more than upl_time_clean seconds old, even with
 * their window still open, and entries stored later than now. */
TEST_F(GateTest, CleanRemovesByTheCleanAge)
{
    g_upl_time_hash_capacity = 10;
    LogCapture log;
    /* ports 1000..1009: ages 0, 59, 60, 61, 300, 599, 60, 61, 1, and one
     * stored in the future (age -5). */
    fill_upl_time(20000, {0, 59, 60, 61, 300, 599, 60, 61, 1, (uint32_t)-5});
    ASSERT_EQ(xhash_count(g_upl_time), 10u);

    set_now(20000);
    conn_info fresh = make_conn("192.168.1.10", "198.51.100.1", 443);
    EXPECT_EQ(check_upl_time(&fresh, nullptr, 0), 0);
    EXPECT_TRUE(log.has_containing("clean upload hash"));
    EXPECT_EQ(log.level_of("clean upload hash"), 2);
    EXPECT_EQ(g_upl_clean_time, 20000u);
    const bool kept[] = {true, true, true, false, false, false, true, false, true, false};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(remembered(1000 + i), kept[i]) << "port " << 1000 + i;
    /* The new connection was recorded after the clean. */
    EXPECT_EQ(check_upl_time(&fresh, nullptr, 0), -1);
    /* One cleaned away while its window was open is reported again. */
    conn_info cleaned = make_conn("192.168.1.10", "203.0.113.7", 1004);
    EXPECT_EQ(check_upl_time(&cleaned, nullptr, 0), 0);
}

TEST_F(GateTest, FullTableCleanedTooOften)
{
    g_upl_time_hash_capacity = 10;
    fill_upl_time(20000, std::vector<uint32_t>(10, 100));
    set_now(20000);
    conn_info first = make_conn("192.168.1.10", "198.51.100.1", 443);
    EXPECT_EQ(check_upl_time(&first, nullptr, 0), 0); /* cleans everything */
    ASSERT_EQ(xhash_count(g_upl_time), 1u);
    fill_upl_time(20000, std::vector<uint32_t>(9, 0));
    ASSERT_EQ(xhash_count(g_upl_time), 10u);

    LogCapture log;
    set_now(20000 + 59);
    conn_info newcomer = make_conn("192.168.1.10", "198.51.100.2", 443);
    EXPECT_EQ(check_upl_time(&newcomer, nullptr, 0), 0);
    EXPECT_TRUE(log.has_containing("g_upl_time clean too frequent!"));
    EXPECT_FALSE(log.has_containing("clean upload hash"));
    /* Reported but not recorded: the same connection passes again. */
    EXPECT_EQ(check_upl_time(&newcomer, nullptr, 0), 0);
    /* Connections in the table are still suppressed. */
    EXPECT_EQ(check_upl_time(&first, nullptr, 0), -1);

    /* In the same second as the last clean a clean goes ahead; with every
     * entry fresh it frees nothing. */
    log.clear();
    set_now(20000);
    g_upl_clean_time = 20000;
    EXPECT_EQ(check_upl_time(&newcomer, nullptr, 0), 0);
    EXPECT_TRUE(log.has_containing("clean upload hash"));
    EXPECT_TRUE(log.has_containing("g_upl_time hashtable full after clean"));
    /* With the clock gone back a clean goes ahead too, and every entry,
     * now stored in the future, goes. */
    log.clear();
    set_now(19000);
    EXPECT_EQ(check_upl_time(&newcomer, nullptr, 0), 0);
    EXPECT_TRUE(log.has_containing("clean upload hash"));
    EXPECT_EQ(xhash_count(g_upl_time), 1u);
}

TEST_F(GateTest, ExpireLeavesIllegalEntries)
{
    uint32_t now = 20000;
    const char key[] = "k";
    xhash_insert(g_upl_time, key, 1, nullptr); /* stored time 0 */
    LogCapture log;
    EXPECT_EQ(expire_upl_time(key, 1, nullptr, &now), 0);
    EXPECT_EQ(expire_upl_time(key, 1, (void *)1, nullptr), 0);
    EXPECT_EQ(log.count_containing("param illegal"), 2);
    EXPECT_EQ(log.level_of("param illegal"), 1);
    EXPECT_EQ(xhash_count(g_upl_time), 1u);
}

/* ---- listening repeat table -------------------------------------------- */

class ListenPortTest : public GateTest {
protected:
    int check(uint16_t port, const char *path)
    {
        auto proc = make_proc(77, 1, PROC_GUID_PLAIN, path);
        listen_info info;
        memset(&info, 0, sizeof info);
        info.src_port = port;
        strcpy(info.src_ip, "0.0.0.0");
        info.proc = proc.get();
        return check_listen_port(&info);
    }
};

/* check_listen_port answers 0 for a repeat to suppress, -1 to report. */
TEST_F(ListenPortTest, RepeatWithin600Seconds)
{
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), -1);
    set_now(10000 + 599);
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), 0);
    set_now(10000 + 600);
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), -1);
    set_now(10000 + 1199);
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), 0);
    /* After the clock went back the stored time counts as expired. */
    set_now(5000);
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), -1);
    EXPECT_EQ(check(445, "C:\\Windows\\System32\\svchost.exe"), 0);
    /* Another port or another executable is another pair. */
    EXPECT_EQ(check(446, "C:\\Windows\\System32\\svchost.exe"), -1);
    EXPECT_EQ(check(445, "D:\\svchost2.exe"), -1);
}

TEST_F(ListenPortTest, KeyCollisions)
{
    /* "%d%s" without a separator: 44 + 5app.exe and 445 + app.exe agree. */
    EXPECT_EQ(check(44, "/opt/5app.exe"), -1);
    EXPECT_EQ(check(445, "/opt/other/app.exe"), 0);
    /* Keys cut to 31 characters: names agreeing that far share an entry. */
    const std::string stem(28, 'n'); /* the key keeps "8080" and 27 of them */
    EXPECT_EQ(check(8080, ("/bin/" + stem + "A.exe").c_str()), -1);
    EXPECT_EQ(check(8080, ("/bin/" + stem + "B.exe").c_str()), 0);
    EXPECT_EQ(check(8080, ("/bin/" + stem.substr(2) + "B.exe").c_str()), -1);
    EXPECT_EQ(check(8081, ("/bin/" + stem + "A.exe").c_str()), -1);
}

TEST_F(ListenPortTest, UnrecordablePairsAreAlwaysReported)
{
    LogCapture log;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(check(445, ""), -1);
        EXPECT_EQ(check(445, "C:\\dir\\"), -1);
    }
    EXPECT_EQ(log.count_containing("no proc path"), 2);
    EXPECT_EQ(log.count_containing("basename failed C:\\dir\\"), 2);
    EXPECT_EQ(xhash_count(g_listen_port), 0u);
    xhash_destroy(g_listen_port);
    g_listen_port = nullptr;
    EXPECT_EQ(check(445, "/bin/app"), -1);
    EXPECT_TRUE(log.has_containing("no hash table"));
}

TEST_F(ListenPortTest, FullTableAndItsCleanWalk)
{
    /* 1024 pairs: half recorded at 10000, half at 10500. */
    for (int i = 0; i < 1024; i++) {
        set_now(i < 512 ? 10000 : 10500);
        ASSERT_EQ(check(1, ("/bin/app" + std::to_string(i)).c_str()), -1);
    }
    ASSERT_EQ(xhash_count(g_listen_port), 1024u);
    /* No walk yet due in the first 600 seconds of the clock. */
    set_now(600);
    g_listen_clean_time = 0;
    EXPECT_EQ(check(2, "/bin/new"), -1);
    EXPECT_EQ(g_listen_clean_time, 0u);

    /* The last walk 599 s ago: not due again yet. */
    set_now(10000 + 599);
    g_listen_clean_time = 10000;
    EXPECT_EQ(check(2, "/bin/new"), -1);
    EXPECT_EQ(check(2, "/bin/new"), -1); /* reported, never recorded */
    EXPECT_EQ(xhash_count(g_listen_port), 1024u);

    set_now(10000 + 601);
    EXPECT_EQ(check(2, "/bin/new"), -1);
    EXPECT_EQ(g_listen_clean_time, 10601u);
    /* The first half (601 s old) went, the second half stayed, and the new
     * pair was recorded. */
    EXPECT_EQ(xhash_count(g_listen_port), 513u);
    EXPECT_EQ(check(2, "/bin/new"), 0);
    EXPECT_EQ(check(1, "/bin/app600"), 0);
    EXPECT_EQ(check(1, "/bin/app0"), -1);
}

} // namespace
