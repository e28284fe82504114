/*
 * pipeline_test.cpp - the connection and listening pipelines end to end
 * against the real stand-ins: a throw-away installation (TestHome) whose
 * host-state module writes real host facts and whose upload module spools
 * each report as a line of var/spool/upload2mgr/KIND.jsonl, and real child
 * processes of this test as the reported processes.  Results and failures
 * are forced through config/upload2mgr.ini and config/host_state.ini.  The
 * pauses are seen through the pipelines' pause hooks, never timed.
 */
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/modules/cap_process/cap_process_test.h"
#include "clt_net/upload.h"
#include "src/clt_net_test.h"
#include "src/clt_net_impl_test.h"
#include "src/listening_upload_test.h"
#include "src/clt_net_impl6.h"
#include "src/network_upload6_test.h"
#include "src/network_upload_test.h"
#include "tests/module_report/report_test_util.h"
#include "tests/support/test_child.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

using namespace report_test;

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

struct Counters {
    uint64_t merge, proc_err, upload_err, upload_count, bw, header_err, format_err;
};
Counters counters()
{
    return {g_stats.upload_merge.load(),  g_stats.get_proc_info_err.load(),
            g_stats.upload_err.load(),    g_stats.upload_count.load(),
            g_stats.catch_bw_list.load(), g_stats.get_header_err.load(),
            g_stats.format_msg_err.load()};
}
Counters operator-(const Counters &a, const Counters &b)
{
    return {a.merge - b.merge,     a.proc_err - b.proc_err, a.upload_err - b.upload_err,
            a.upload_count - b.upload_count, a.bw - b.bw, a.header_err - b.header_err,
            a.format_err - b.format_err};
}

const char *kHostIp = "192.0.2.55";

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("config/host_state.ini", std::string("[host_state]\nhost_ip = ") + kHostIp +
                                                "\nhost_uuid = test-uuid\n");
        home.write("config/upload2mgr.ini", "[upload]\n");
        ASSERT_EQ(init_clt_net_impl(), 0);
        ASSERT_EQ(init_clt_net_impl6(), 0);
        g_net_cnt_build_time = 0;
        g_upl_clean_time = 0;
        g_net_cnt6_build_time = 0;
        g_upl6_clean_time = 0;
        g_listen_clean_time = 0;
        g_netinfo_flag = 1;
        g_dns_flag = 1;
        g_pauses.clear();
        g_net_pause = record_pause;
        g_listen_pause = record_pause;
        set_now(10000);
        start = counters();
    }
    void TearDown() override
    {
        free_clt_net_impl();
        free_clt_net_impl6();
        g_net_pause = Sleep;
        g_listen_pause = Sleep;
        g_netinfo_flag = 1;
        g_dns_flag = 1;
        tavbase_test_clear_clock();
    }

    conn_info conn_of(uint32_t pid, uint32_t dport, const char *src = "192.168.1.10")
    {
        conn_info c;
        memset(&c, 0, sizeof c);
        c.pid = pid;
        c.connect_status = 0;
        strcpy(c.protocol, "tcp");
        snprintf(c.src_ip, sizeof c.src_ip, "%s", src);
        strcpy(c.dst_ip, "203.0.113.7");
        c.saddr = inet_addr(src); /* what the gates key on */
        c.daddr = inet_addr(c.dst_ip);
        c.src_port = 50000;
        c.dst_port = dport;
        return c;
    }
    /* An IPv6 connection as the IPv6 router hands it over. */
    conn_info6 conn6_of(uint32_t pid, uint32_t dport, const char *src = "fd00::10",
                        const char *dst = "2001:db8::7")
    {
        conn_info6 c;
        memset(&c, 0, sizeof c);
        c.conn.pid = pid;
        strcpy(c.conn.protocol, "tcp");
        c.conn.src_port = 50000;
        c.conn.dst_port = dport;
        EXPECT_EQ(inet_pton(AF_INET6, src, c.saddr), 1);
        EXPECT_EQ(inet_pton(AF_INET6, dst, c.daddr), 1);
        return c;
    }
    std::vector<std::string> spool(int kind)
    {
        return lines(home.read("var/spool/upload2mgr/" + std::to_string(kind) + ".jsonl"));
    }
    /* The body of the last report of that kind, parsed. */
    json_ptr last_body(int kind)
    {
        auto all = spool(kind);
        if (all.empty())
            return json_ptr(nullptr, cJSON_Delete);
        json_ptr env = parse(all.back().c_str());
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(env.get(), "message");
        return parse(cJSON_IsString(m) ? m->valuestring : "");
    }
    void force_upload_result(int result)
    {
        home.write("config/upload2mgr.ini", "[upload]\nresult = " + std::to_string(result) + "\n");
    }
    void listen(uint32_t pid, const char *addr, uint16_t port)
    {
        char field[LISTEN_ADDR_SIZE] = {};
        snprintf(field, sizeof field, "%s", addr);
        report_listening(pid, field, port);
    }

    TestHome home;
    Counters start{};
    TestSleeper sleeper;
};

TEST(QueryFlag, Table)
{
    struct { int dns_on; const char *name; uint32_t len; int32_t kind; int flag; } cases[] = {
        {1, "a.example", 9, CONN_KIND_NAMED, 0},
        {0, "a.example", 9, CONN_KIND_NAMED, 1},
        {1, nullptr, 9, CONN_KIND_NAMED, 1},
        {1, "", 0, CONN_KIND_NAMED, 1},
        {0, nullptr, 0, CONN_KIND_NAMED, 1},
        {1, nullptr, 0, CONN_KIND_UNNAMED, 0},
        {0, nullptr, 0, CONN_KIND_UNNAMED, 0},
        {1, nullptr, 0, CONN_KIND_INBOUND, 0},
        {0, nullptr, 0, CONN_KIND_INBOUND, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(query_flag(c.dns_on, c.name, c.len, c.kind), c.flag)
            << c.dns_on << " " << (c.name ? c.name : "(null)") << " " << c.len << " " << c.kind;
}

/* Which reports one event produces, by switches, kind and name. */
TEST_F(PipelineTest, ReportsBySwitchesKindAndName)
{
    struct { uint8_t netinfo, dns; int32_t kind; const char *name; uint32_t len;
             size_t net, dnsq; } cases[] = {
        {1, 1, CONN_KIND_NAMED, "a.example", 9, 1, 1},
        {1, 0, CONN_KIND_NAMED, "a.example", 9, 1, 0},
        {0, 1, CONN_KIND_NAMED, "a.example", 9, 0, 1},
        {1, 1, CONN_KIND_NAMED, "a.example", 0, 1, 0},
        {1, 1, CONN_KIND_UNNAMED, nullptr, 0, 1, 0},
        {1, 1, CONN_KIND_INBOUND, nullptr, 0, 1, 0},
        {0, 1, CONN_KIND_UNNAMED, nullptr, 0, 0, 0},
    };
    uint32_t port = 1000;
    size_t net = 0, dnsq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case with port " << port);
        g_netinfo_flag = c.netinfo;
        g_dns_flag = c.dns;
        conn_info conn = conn_of(sleeper.pid(), port++);
        report_connection(&conn, c.kind, c.name, c.len);
        net += c.net;
        dnsq += c.dnsq;
        EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), net);
        EXPECT_EQ(spool(UPLOAD_KIND_DNS).size(), dnsq);
    }
    EXPECT_EQ((counters() - start).upload_count, net + dnsq);
    EXPECT_TRUE(g_pauses.empty()); /* result 0: no pause */

    /* The last reports describe the child process. */
    json_ptr body = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(body);
    EXPECT_EQ(str_member(body.get(), "event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(num_member(body.get(), "process_id"), sleeper.pid());
    EXPECT_EQ(str_member(body.get(), "process_cmd_line"), sleeper.command_line());
    EXPECT_EQ(std::filesystem::path(str_member(body.get(), "process_path")).filename(), sleeper.file_name());
    /* Its tree starts with this test process, the child's parent. */
    const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
    ASSERT_TRUE(cJSON_IsArray(trees));
    EXPECT_EQ(num_member(cJSON_GetArrayItem(trees, 0), "process_id"), test_pid());
    json_ptr dns = last_body(UPLOAD_KIND_DNS);
    ASSERT_TRUE(dns);
    EXPECT_EQ(str_member(dns.get(), "query_name"), "a.example");
    EXPECT_EQ(str_member(dns.get(), "query_results"), "203.0.113.7");
}

TEST_F(PipelineTest, ZeroSourceTakesTheHostAddress)
{
    struct { const char *src; const char *reported; } cases[] = {
        {"0.0.0.0", kHostIp},
        {"0.0.0.01", "0.0.0.01"},
        {"192.168.1.10", "192.168.1.10"},
    };
    uint32_t port = 2000;
    for (const auto &c : cases) {
        conn_info conn = conn_of(sleeper.pid(), port++, c.src);
        report_connection(&conn, CONN_KIND_NAMED, "a.example", 9);
        json_ptr net = last_body(UPLOAD_KIND_NETWORK);
        json_ptr dns = last_body(UPLOAD_KIND_DNS);
        ASSERT_TRUE(net && dns);
        EXPECT_EQ(str_member(net.get(), "src_ip"), c.reported) << c.src;
        EXPECT_EQ(str_member(dns.get(), "src_ip"), c.reported) << c.src;
    }
    /* The repeat key was made from the text as the router wrote it. */
    conn_info again = conn_of(sleeper.pid(), 2000, "0.0.0.0");
    report_connection(&again, CONN_KIND_NAMED, "a.example", 9);
    EXPECT_EQ((counters() - start).merge, 1u);
}

struct OutcomeCase {
    int result;
    bool failure;
    int level;          /* of the failure line */
    const char *name;
};

const OutcomeCase kOutcomes[] = {
    {0, false, -1, nullptr},
    {7, false, -1, nullptr},
    {-1, true, LOG_DEBUG, "internal buffer full"},
    {-2, true, LOG_DEBUG, "cache file full"},
    {-3, true, LOG_DEBUG, "unknown error"},
    {-99, true, LOG_DEBUG, "unknown error"},
    {-100, true, LOG_WARNING, "upload2mgr plugin not loaded"},
    {-101, true, LOG_WARNING, "upload2mgr is initializing"},
    {-105, true, LOG_WARNING, "lock failed"},
    {-106, true, LOG_WARNING, "unknown error"},
};

/* Every upload result is counted, logged at its level and paused after
 * unless it is 0; a failed connection report still lets the DNS report of
 * the same event go. */
TEST_F(PipelineTest, ConnectionUploadOutcomes)
{
    uint32_t port = 3000;
    for (const auto &c : kOutcomes) {
        SCOPED_TRACE(testing::Message() << "result " << c.result);
        force_upload_result(c.result);
        g_pauses.clear();
        Counters before = counters();
        LogCapture log;
        conn_info conn = conn_of(sleeper.pid(), port++);
        report_connection(&conn, CONN_KIND_NAMED, "a.example", 9);
        Counters d = counters() - before;
        EXPECT_EQ(d.upload_err, c.failure ? 2u : 0u);
        EXPECT_EQ(d.upload_count, c.failure ? 0u : 2u);
        const std::vector<unsigned> pauses =
            c.result == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{10, 10};
        EXPECT_EQ(g_pauses, pauses);
        if (c.failure) {
            std::string name = c.name;
            EXPECT_EQ(log.level_of("upload 3 failed: " + name), c.level);
            EXPECT_EQ(log.level_of("upload 5 failed: " + name), c.level);
        }
    }
}

TEST_F(PipelineTest, ListeningUploadOutcomes)
{
    uint16_t port = 4000;
    for (const auto &c : kOutcomes) {
        SCOPED_TRACE(testing::Message() << "result " << c.result);
        force_upload_result(c.result);
        g_pauses.clear();
        Counters before = counters();
        LogCapture log;
        listen(sleeper.pid(), "0.0.0.0", port++);
        Counters d = counters() - before;
        EXPECT_EQ(d.upload_err, c.failure ? 1u : 0u);
        EXPECT_EQ(d.upload_count, c.failure ? 0u : 1u);
        EXPECT_EQ(g_pauses.size(), c.result == 0 ? 0u : 1u);
        if (c.failure) {
            EXPECT_EQ(log.level_of(std::string("upload failed: ") + c.name), c.level);
        }
    }
    json_ptr body = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(body);
    EXPECT_EQ(str_member(body.get(), "event_id"), "LISTENING");
    EXPECT_EQ(num_member(body.get(), "src_port"), 4001); /* result 7 was the last spooled */
    EXPECT_EQ(num_member(body.get(), "process_id"), sleeper.pid());
}

/* A repeat costs no header, no process query and no upload. */
TEST_F(PipelineTest, DuplicateCostsOnlyUploadMerge)
{
    conn_info first = conn_of(sleeper.pid(), 443);
    report_connection(&first, CONN_KIND_NAMED, "a.example", 9);
    ASSERT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    /* From here any header request would fail and be counted. */
    home.write("config/host_state.ini", "[host_state]\nfail = 1\n");
    force_upload_result(3);
    g_pauses.clear();
    Counters before = counters();
    set_now(10000 + 599);
    conn_info again = conn_of(sleeper.pid(), 443);
    report_connection(&again, CONN_KIND_NAMED, "a.example", 9);
    Counters d = counters() - before;
    EXPECT_EQ(d.merge, 1u);
    EXPECT_EQ(d.header_err + d.proc_err + d.upload_err + d.upload_count + d.bw, 0u);
    EXPECT_EQ(again.proc, nullptr);
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
}

/* Port 53 is never limited but is de-duplicated. */
TEST_F(PipelineTest, DnsPortSkipsTheLimiter)
{
    g_catch_net_cnt_max = 10;
    for (int i = 0; i < 12; i++) {
        conn_info conn = conn_of(sleeper.pid(), 53);
        snprintf(conn.src_ip, sizeof conn.src_ip, "10.0.0.%d", i + 1);
        conn.saddr = inet_addr(conn.src_ip);
        report_connection(&conn, CONN_KIND_UNNAMED, nullptr, 0);
    }
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 12u);
    EXPECT_EQ(xhash_count(g_net_cnt), 0u);
    conn_info repeat = conn_of(sleeper.pid(), 53, "10.0.0.1");
    report_connection(&repeat, CONN_KIND_UNNAMED, nullptr, 0);
    EXPECT_EQ((counters() - start).merge, 1u);
    g_catch_net_cnt_max = 1024;
}

/* The limiter runs before the repeat check: a destination over its limit
 * is dropped without being counted as a repeat, and never reaches
 * g_upl_time. */
TEST_F(PipelineTest, LimiterRunsBeforeTheRepeatCheck)
{
    g_catch_net_cnt_max = 10;
    for (int i = 0; i < 12; i++) {
        conn_info conn = conn_of(sleeper.pid(), 8443);
        report_connection(&conn, CONN_KIND_UNNAMED, nullptr, 0);
    }
    g_catch_net_cnt_max = 1024;
    /* 1 reported, 2..9 repeats, 10..12 refused by the limiter. */
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    EXPECT_EQ((counters() - start).merge, 8u);
}

/* A listening report that cannot be formatted is lost without a counter or
 * a pause; its pair is already recorded, so a repeat is suppressed. */
TEST_F(PipelineTest, ListeningFormatFailureCountsNothingAndDoesNotPause)
{
    log_ctm_header header = make_header(1, 2);
    auto proc = make_proc((int32_t)sleeper.pid(), 42, /*guid_kind=*/2, "/usr/bin/odd");
    listen_info info;
    memset(&info, 0, sizeof info);
    info.src_port = 7070;
    snprintf(info.src_ip, sizeof info.src_ip, "0.0.0.0");
    info.proc = proc.get();

    LogCapture log;
    g_pauses.clear();
    upload_listening(&header, &info);
    EXPECT_EQ(log.level_of("send msg format failed!"), LOG_ERROR);
    EXPECT_EQ(log.level_of("pl_info json format failed"), LOG_ERROR);
    Counters d = counters() - start;
    EXPECT_EQ(d.upload_err + d.upload_count + d.format_err + d.merge, 0u);
    EXPECT_TRUE(g_pauses.empty());
    EXPECT_TRUE(spool(UPLOAD_KIND_NETWORK).empty());

    upload_listening(&header, &info);
    EXPECT_EQ((counters() - start).merge, 1u);
}

/* A process-capture module that answers the query but hands out no
 * record: the listening pipeline counts it as a process failure, the
 * connection pipeline only logs it; neither reports nor tags. */
TEST_F(PipelineTest, NoRecordPoppedAfterASuccessfulQuery)
{
    void *cap = dll_open("zel_cap_process.4.dll");
    ASSERT_NE(cap, nullptr);
    auto fail_pops = (cap_test_fail_pops_fn)dll_get_addr(cap, "cap_test_fail_pops");
    ASSERT_NE(fail_pops, nullptr);
    LogCapture log;

    fail_pops(1);
    listen(sleeper.pid(), "0.0.0.0", 9090);
    Counters d = counters() - start;
    EXPECT_EQ(d.proc_err, 1u);
    EXPECT_EQ(log.level_of("pop process info failed"), LOG_WARNING);

    fail_pops(1);
    conn_info conn = conn_of(sleeper.pid(), 9091);
    report_connection(&conn, CONN_KIND_UNNAMED, nullptr, 0);
    d = counters() - start;
    EXPECT_EQ(d.proc_err, 1u) << "the connection pipeline counts no pop failure";
    EXPECT_EQ(log.count_containing("pop process info failed"), 2);
    EXPECT_EQ(d.upload_count + d.upload_err + d.bw, 0u);
    EXPECT_TRUE(spool(UPLOAD_KIND_NETWORK).empty());
    fail_pops(0);
    dll_close(cap);
}

TEST_F(PipelineTest, HeaderAndProcessFailures)
{
    LogCapture log;
    home.write("config/host_state.ini", "[host_state]\nfail = 1\n");
    conn_info c1 = conn_of(sleeper.pid(), 5001);
    report_connection(&c1, CONN_KIND_UNNAMED, nullptr, 0);
    EXPECT_EQ((counters() - start).header_err, 1u);
    EXPECT_EQ(log.level_of("get common header failed"), LOG_WARNING);
    /* The listening pipeline counts no header failure. */
    listen(sleeper.pid(), "0.0.0.0", 5001);
    EXPECT_EQ((counters() - start).header_err, 1u);
    EXPECT_EQ(log.count_containing("get common header failed"), 2);

    home.write("config/host_state.ini", "[host_state]\n");
    /* A pid without a process (above every Linux pid) fails the query. */
    const uint32_t gone = 1u << 23;
    conn_info c2 = conn_of(gone, 5002);
    report_connection(&c2, CONN_KIND_UNNAMED, nullptr, 0);
    listen(gone, "0.0.0.0", 5002);
    Counters d = counters() - start;
    EXPECT_EQ(d.proc_err, 2u);
    EXPECT_EQ(log.count_containing("get process info failed"), 2);
    EXPECT_EQ(d.upload_count + d.upload_err, 0u);
    EXPECT_TRUE(spool(UPLOAD_KIND_NETWORK).empty());
}

/* A copy of the sleeper under the given executable name. */
class NamedChild {
public:
    NamedChild(const TestHome &home, const std::string &name) : child_(home.path("exe/" + name)) {}
    uint32_t pid() const { return child_.pid(); }

private:
    TestSleeper child_;
};

TEST_F(PipelineTest, ListeningRepeatsAndKeyCollisions)
{
    NamedChild five(home, "5app.exe");
    NamedChild app(home, "app.exe");
    listen(five.pid(), "0.0.0.0", 44);
    listen(app.pid(), "0.0.0.0", 445); /* key 445app.exe again */
    listen(five.pid(), "127.0.0.1", 44); /* the address plays no part */
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    EXPECT_EQ((counters() - start).merge, 2u);
    set_now(10000 + 600);
    listen(app.pid(), "0.0.0.0", 445);
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 2u);
    json_ptr body = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(body);
    EXPECT_EQ(num_member(body.get(), "src_port"), 445);
    EXPECT_EQ(std::filesystem::path(str_member(body.get(), "process_path")).filename(),
              "app.exe");
}

/* A shell (the parent) with one sleeping child: the child's reports show the
 * parent as proc_trees node 0, with the application type it was tagged. */
class Family {
public:
    explicit Family(const TestHome &home) : family_(home.path("var/run/family." + std::to_string(++count_))) {}
    uint32_t parent() const { return family_.parent(); }
    uint32_t child() const { return family_.child(); }

private:
    static inline int count_ = 0;
    TestFamily family_;
};

/* The parent's application type as the child's next report shows it. */
std::string parent_app_type(uint32_t child, uint32_t dport, const std::string &spool,
                            const TestHome &home)
{
    conn_info c;
    memset(&c, 0, sizeof c);
    c.pid = child;
    strcpy(c.protocol, "tcp");
    strcpy(c.src_ip, "192.168.1.10");
    strcpy(c.dst_ip, "203.0.113.8");
    c.saddr = inet_addr(c.src_ip);
    c.daddr = inet_addr(c.dst_ip);
    c.dst_port = dport;
    report_connection(&c, CONN_KIND_UNNAMED, nullptr, 0);
    auto all = lines(home.read(spool));
    if (all.empty())
        return "(no report)";
    json_ptr env = parse(all.back().c_str());
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(env.get(), "message");
    json_ptr body = parse(cJSON_IsString(m) ? m->valuestring : "");
    const cJSON *trees = cJSON_GetObjectItemCaseSensitive(body.get(), "proc_trees");
    const cJSON *node = cJSON_GetArrayItem(trees, 0);
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(node, "process_app_type");
    return cJSON_IsString(type) ? type->valuestring : "(no node)";
}

/* A listening event tags its process once it has a process record, whatever
 * became of the report; a header failure leaves it untagged. */
TEST_F(PipelineTest, ListeningTagsTheProcess)
{
    Family family(home);
    ASSERT_NE(family.child(), 0u);
    home.write("config/host_state.ini", "[host_state]\nfail = 1\n");
    listen(family.parent(), "0.0.0.0", 6000);
    home.write("config/host_state.ini", "[host_state]\n");
    EXPECT_EQ(parent_app_type(family.child(), 6001, "var/spool/upload2mgr/3.jsonl", home), "");
    force_upload_result(-1); /* a lost report still tags */
    listen(family.parent(), "0.0.0.0", 6000);
    force_upload_result(0);
    EXPECT_EQ(parent_app_type(family.child(), 6002, "var/spool/upload2mgr/3.jsonl",
                              home),
              "other_lp");
}

/* With a white list only its processes are reported; the others are
 * counted as caught, in both pipelines. */
TEST(PipelineLists, WhiteListDropsOthers)
{
    TestHome home;
    home.write("config/clt_net.ini",
               "[hash_conf]\n[black_process]\ncnt = 0\n[white_process]\ncnt = 1\n"
               "white_process_0 = " + test_sleeper_name() + "\n");
    ASSERT_EQ(init_clt_net_impl(), 0);
    set_now(10000);
    Family family(home);
    ASSERT_NE(family.child(), 0u);
    const uint64_t bw = g_stats.catch_bw_list.load();
    /* The shell is not on the list: its connection and its listening are
     * caught, and the listener is still tagged. */
    conn_info c;
    memset(&c, 0, sizeof c);
    c.pid = family.parent();
    strcpy(c.protocol, "tcp");
    strcpy(c.src_ip, "192.168.1.10");
    strcpy(c.dst_ip, "203.0.113.9");
    c.saddr = inet_addr(c.src_ip);
    c.daddr = inet_addr(c.dst_ip);
    c.dst_port = 443;
    report_connection(&c, CONN_KIND_UNNAMED, nullptr, 0);
    char field[LISTEN_ADDR_SIZE] = "0.0.0.0";
    report_listening(family.parent(), field, 8080);
    EXPECT_EQ(g_stats.catch_bw_list.load() - bw, 2u);
    EXPECT_EQ(home.read("var/spool/upload2mgr/3.jsonl"), "");
    /* The caught listener never entered the repeat table. */
    EXPECT_EQ(xhash_count(g_listen_port), 0u);
    /* The child, a listed sleep, is reported, with its tagged parent. */
    EXPECT_EQ(parent_app_type(family.child(), 443, "var/spool/upload2mgr/3.jsonl",
                              home),
              "other_lp");
    EXPECT_EQ(g_stats.catch_bw_list.load() - bw, 2u);
    free_clt_net_impl();
    tavbase_test_clear_clock();
}

/* ---- IPv6 ------------------------------------------------------------- */

/* An IPv6 connection gives the same reports as an IPv4 one, with the
 * addresses as RFC 5952 text, and counts in the same counters. */
TEST_F(PipelineTest, IPv6ConnectionAndDnsReports)
{
    conn_info6 conn = conn6_of(sleeper.pid(), 443, "FD00:0::10", "2001:DB8:0:0:1::7");
    report_connection6(&conn, CONN_KIND_NAMED, "v6.example", 10);
    ASSERT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    ASSERT_EQ(spool(UPLOAD_KIND_DNS).size(), 1u);
    json_ptr net = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(net);
    EXPECT_EQ(str_member(net.get(), "event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(str_member(net.get(), "src_ip"), "fd00::10");
    EXPECT_EQ(str_member(net.get(), "dst_ip"), "2001:db8::1:0:0:7");
    EXPECT_EQ(num_member(net.get(), "dst_port"), 443);
    EXPECT_EQ(num_member(net.get(), "process_id"), sleeper.pid());
    json_ptr dns = last_body(UPLOAD_KIND_DNS);
    ASSERT_TRUE(dns);
    EXPECT_EQ(str_member(dns.get(), "query_name"), "v6.example");
    EXPECT_EQ(str_member(dns.get(), "query_results"), "2001:db8::1:0:0:7");
    EXPECT_EQ(str_member(dns.get(), "src_ip"), "fd00::10");
    EXPECT_EQ((counters() - start).upload_count, 2u);

    /* The longest text fits the report's field whole. */
    conn_info6 wide = conn6_of(sleeper.pid(), 443, "fd00:1:2:3:4:5:6:7",
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
    report_connection6(&wide, CONN_KIND_UNNAMED, nullptr, 0);
    net = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(net);
    EXPECT_EQ(str_member(net.get(), "dst_ip"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
}

/* Repeats and the per-destination limit over IPv6 keys, in the IPv6 tables
 * only: the IPv4 tables keep their entries and their room. */
TEST_F(PipelineTest, IPv6GatesKeepTablesOfTheirOwn)
{
    conn_info6 first = conn6_of(sleeper.pid(), 443);
    report_connection6(&first, CONN_KIND_UNNAMED, nullptr, 0);
    conn_info6 again = conn6_of(sleeper.pid(), 443);
    again.conn.src_port = 50001;
    report_connection6(&again, CONN_KIND_UNNAMED, nullptr, 0);
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    EXPECT_EQ((counters() - start).merge, 1u);
    EXPECT_EQ(xhash_count(g_net_cnt6), 1u);
    EXPECT_EQ(xhash_count(g_upl_time6), 1u);
    EXPECT_EQ(xhash_count(g_net_cnt), 0u);
    EXPECT_EQ(xhash_count(g_upl_time), 0u);

    /* Another source is another connection to the same destination, which
     * the limiter counts once more. */
    conn_info6 other = conn6_of(sleeper.pid(), 443, "fd00::11");
    report_connection6(&other, CONN_KIND_UNNAMED, nullptr, 0);
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 2u);
    EXPECT_EQ(xhash_count(g_net_cnt6), 1u);
    EXPECT_EQ(xhash_count(g_upl_time6), 2u);

    /* The limit, as for IPv4: the 10th event to a destination is refused
     * before the repeat check; port 53 is never limited. */
    g_catch_net_cnt_max = 10;
    for (int i = 0; i < 12; i++) {
        conn_info6 c = conn6_of(sleeper.pid(), 8443, "fd00::12", "2001:db8::8");
        report_connection6(&c, CONN_KIND_UNNAMED, nullptr, 0);
    }
    for (int i = 0; i < 12; i++) {
        char src[32];
        snprintf(src, sizeof src, "fd00::1:%x", i + 1);
        conn_info6 c = conn6_of(sleeper.pid(), 53, src);
        report_connection6(&c, CONN_KIND_UNNAMED, nullptr, 0);
    }
    g_catch_net_cnt_max = 1024;
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 2u + 1u + 12u);
    EXPECT_EQ((counters() - start).merge, 1u + 8u);

    /* Past the interval the connection is reported again. */
    set_now(10000 + 600);
    conn_info6 later = conn6_of(sleeper.pid(), 443);
    report_connection6(&later, CONN_KIND_UNNAMED, nullptr, 0);
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 16u);
}

/* A listener on :: is reported as ::; the repeat table of the listening
 * pipeline keys on port and executable, whatever the family. */
TEST_F(PipelineTest, IPv6ListenerIsReportedWithItsText)
{
    listen(sleeper.pid(), "::", 8445);
    json_ptr body = last_body(UPLOAD_KIND_NETWORK);
    ASSERT_TRUE(body);
    EXPECT_EQ(str_member(body.get(), "event_id"), "LISTENING");
    EXPECT_EQ(str_member(body.get(), "src_ip"), "::");
    listen(sleeper.pid(), "0.0.0.0", 8445);
    EXPECT_EQ(spool(UPLOAD_KIND_NETWORK).size(), 1u);
    EXPECT_EQ((counters() - start).merge, 1u);
}

} // namespace
