/*
 * diag_test.cpp - the diagnostic command of "clt_hdl": the dumps of the two
 * connection tables and the two process lists, the replies, and a dump
 * asked for while another thread changes the tables.
 *
 * Requests go through the agent's real IPC server on a socket of our own,
 * so the replies are what an operator's client receives.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "src/clt_net_impl6.h"
#include "src/dns_query_test.h"
#include "src/etw_event_impl_test.h"
#include "src/network_upload_test.h"
#include "src/table_keys6.h"
#include "tests/module_impl/impl_test_util.h"
#include "tests/support/ipc_client.h"
#include "tests/support/test_os.h"

namespace {

struct Reply {
    int code = -1;
    std::string text;
};

int reply_ok(void *conn, void *request, uint32_t id)
{
    return tav_ipc_response(conn, request, id, 0, "recv_succ", 9);
}

/* The server and our handler set, for the whole program. */
class IpcServer : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = test_make_temp_dir("clt_ipc_");
        socket_path = dir_ + "/ipc.sock";
        ASSERT_EQ(tav_ipc_server_start(socket_path.c_str()), 0);
        ipc_handler_set set = {reply_ok, reply_ok, clt_cmd_handler, nullptr};
        ASSERT_EQ(reg_ipc_handler("clt_hdl", &set), 0);
    }
    void TearDown() override
    {
        unreg_ipc_handler();
        tav_ipc_server_stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static std::string socket_path;

private:
    std::string dir_;
};
std::string IpcServer::socket_path;
[[maybe_unused]] ::testing::Environment *const g_server =
    ::testing::AddGlobalTestEnvironment(new IpcServer);

/* Sends one request line and reads up to the "result: CODE TEXT" line,
 * for at most ten seconds. */
Reply ask(const std::string &request)
{
    Reply reply;
    std::string got = ipc_ask(IpcServer::socket_path, request);
    size_t at = got.find("result: ");
    if (at == std::string::npos)
        return reply;
    std::string result = got.substr(at + 8, got.find('\n', at) - at - 8);
    size_t blank = result.find(' ');
    reply.code = atoi(result.substr(0, blank).c_str());
    reply.text = blank == std::string::npos ? "" : result.substr(blank + 1);
    return reply;
}

Reply command(int n) { return ask("clt_hdl cmd " + std::to_string(n)); }

void add_net_cnt(const char *ip, uint16_t port, uint32_t cnt)
{
    net_cnt_key key = {(uint32_t)inet_addr(ip), (uint32_t)htons(port)};
    auto *value = (net_cnt_value *)malloc(sizeof(net_cnt_value));
    value->cap_time = 1;
    value->cnt = cnt;
    xhash_insert(g_net_cnt, &key, sizeof key, value);
}

void add_upl_time(const char *sip, const char *dip, uint32_t port, uint32_t when)
{
    upl_time_key key = {(uint32_t)inet_addr(sip), (uint32_t)inet_addr(dip), port, 0};
    xhash_insert(g_upl_time, &key, sizeof key, (void *)(uintptr_t)when);
}

using Lines = std::vector<std::string>;

bool contains(const Lines &lines, const std::string &text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

const char *const kConf = "catch_net_cnt_max = 1024\n";

} // namespace

class DiagTest : public ImplTest {
protected:
    Lines dump_lines() { return log.texts("clt_net_impl.cpp"); }
};

/* ---- replies and the empty state -------------------------------------- */

struct EmptyCase {
    int command;
    int code;
    const char *text;
    Lines lines; /* of clt_net_impl.cpp, in order */
};

const EmptyCase kEmptyCases[] = {
    {5, 0, "recv_succ", {"recv ipc msg 5"}},
    {4, 1, "error cmd", {"recv ipc msg 4"}},
    {-1, 1, "error cmd", {"recv ipc msg -1"}},
    {6, 1, "error cmd", {"recv ipc msg 6"}},
    {0, 0, "recv_succ",
     {"recv ipc msg 0", "==start net_cnt hash", "g_net_cnt node count is 0",
      "0 net has reach max_cnt(1024)", "==end net_cnt hash"}},
    {1, 0, "recv_succ",
     {"recv ipc msg 1", "==start upl_time hash", "g_upl_time node count is 0",
      "==end upl_time hash"}},
    {2, 0, "recv_succ",
     {"recv ipc msg 2", "==start print black list", "list is empty.", "==end print black list"}},
    {3, 0, "recv_succ",
     {"recv ipc msg 3", "==start print white list", "list is empty.", "==end print white list"}},
};

TEST_F(DiagTest, EmptyStateAndRepliesWhileStarted)
{
    write_conf(clt_net_ini(kConf));
    ASSERT_EQ(init_clt_net_impl(), 0);
    for (const EmptyCase &c : kEmptyCases) {
        log.clear();
        Reply r = command(c.command);
        EXPECT_EQ(r.code, c.code) << c.command;
        EXPECT_EQ(r.text, c.text) << c.command;
        EXPECT_EQ(dump_lines(), c.lines) << c.command;
    }
}

TEST_F(DiagTest, AbsentTablesAndListsDumpAsEmpty)
{
    /* No start: every table is absent. */
    ASSERT_EQ(g_net_cnt, nullptr);
    for (const EmptyCase &c : kEmptyCases) {
        log.clear();
        Reply r = command(c.command);
        EXPECT_EQ(r.code, c.code) << c.command;
        EXPECT_EQ(dump_lines(), c.lines) << c.command;
    }
}

/* ---- entries ------------------------------------------------------------ */

TEST_F(DiagTest, NetCntDumpCountsOnlyEntriesAboveTheLimit)
{
    write_conf(clt_net_ini(kConf));
    ASSERT_EQ(init_clt_net_impl(), 0);
    add_net_cnt("10.0.0.5", 443, 7);
    add_net_cnt("10.0.0.6", 80, 1024);  /* at the limit: refused, but not counted */
    add_net_cnt("10.0.0.7", 8080, 1025);
    add_net_cnt("192.168.200.201", 65535, 4000000000u);
    log.clear();
    Reply r = command(0);
    EXPECT_EQ(r.code, 0);
    Lines lines = dump_lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1], "==start net_cnt hash");
    EXPECT_EQ(lines[2], "g_net_cnt node count is 4");
    for (const char *entry : {"10.0.0.5:443-->7", "10.0.0.6:80-->1024", "10.0.0.7:8080-->1025",
                              "192.168.200.201:65535-->4000000000"})
        EXPECT_TRUE(contains(lines, entry)) << entry;
    EXPECT_EQ(lines[7], "2 net has reach max_cnt(1024)");
    EXPECT_EQ(lines[8], "==end net_cnt hash");
}

/* Entries that differ only in what the line does not show (the name's
 * dns_crc) print the same text; a dump someone asked for still shows each
 * one, not five and a count. */
TEST_F(DiagTest, EntriesThatPrintAlikeAreEachWritten)
{
    write_conf(clt_net_ini(kConf));
    ASSERT_EQ(init_clt_net_impl(), 0);
    for (uint32_t crc = 1; crc <= 8; crc++) {
        upl_time_key key = {(uint32_t)inet_addr("10.0.0.1"), (uint32_t)inet_addr("10.0.0.2"), 443, crc};
        xhash_insert(g_upl_time, &key, sizeof key, (void *)(uintptr_t)1700000000u);
    }
    log.clear();
    EXPECT_EQ(command(1).code, 0);
    Lines lines = dump_lines();
    ASSERT_EQ(lines.size(), 12u);
    for (size_t i = 3; i < 11; i++)
        EXPECT_EQ(lines[i], "10.0.0.1-10.0.0.2:443-->1700000000") << i;
    EXPECT_EQ(lines[11], "==end upl_time hash");
}

/* The IPv6 tables' entries are listed in the same dumps, in the same line
 * forms with the address in brackets; the counts cover both families. */
TEST_F(DiagTest, IPv6EntriesAreListedBesideIPv4Ones)
{
    write_conf(clt_net_ini(kConf));
    ASSERT_EQ(init_clt_net_impl(), 0);
    ASSERT_EQ(init_clt_net_impl6(), 0);
    add_net_cnt("10.0.0.5", 443, 7);
    net_cnt6_key n6;
    memset(&n6, 0, sizeof n6);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", n6.dip), 1);
    n6.dport = htons(8443);
    auto *v = (net_cnt_value *)malloc(sizeof(net_cnt_value));
    v->cap_time = 1;
    v->cnt = 1025;
    xhash_insert(g_net_cnt6, &n6, sizeof n6, v);
    add_upl_time("10.0.0.2", "10.0.0.5", 443, 98765);
    upl_time6_key u6;
    memset(&u6, 0, sizeof u6);
    ASSERT_EQ(inet_pton(AF_INET6, "fd00::a", u6.sip), 1);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", u6.dip), 1);
    u6.dport = 8443;
    xhash_insert(g_upl_time6, &u6, sizeof u6, (void *)(uintptr_t)12345);
    log.clear();
    EXPECT_EQ(command(0).code, 0);
    EXPECT_EQ(command(1).code, 0);
    Lines lines;
    for (const LogLine &l : log.lines())
        if (l.file == "clt_net_impl.cpp" || l.file == "clt_net_impl6.cpp")
            lines.push_back(l.text);
    EXPECT_EQ(lines, (Lines{"recv ipc msg 0", "==start net_cnt hash", "g_net_cnt node count is 2",
                            "10.0.0.5:443-->7", "[2001:db8::1]:8443-->1025",
                            "1 net has reach max_cnt(1024)", "==end net_cnt hash",
                            "recv ipc msg 1", "==start upl_time hash",
                            "g_upl_time node count is 2", "10.0.0.2-10.0.0.5:443-->98765",
                            "[fd00::a]-[2001:db8::1]:8443-->12345", "==end upl_time hash"}));
    free_clt_net_impl6();
}

TEST_F(DiagTest, EntriesWithoutValueAreSkippedAndTheWalkGoesOn)
{
    write_conf(clt_net_ini(kConf));
    ASSERT_EQ(init_clt_net_impl(), 0);
    net_cnt_key key = {(uint32_t)inet_addr("10.0.0.9"), (uint32_t)htons(1)};
    xhash_insert(g_net_cnt, &key, sizeof key, nullptr);
    add_net_cnt("10.0.0.5", 443, 7);
    add_upl_time("10.0.0.2", "10.0.0.3", 22, 0);
    add_upl_time("10.0.0.2", "10.0.0.5", 443, 98765);
    log.clear();
    command(0);
    command(1);
    Lines lines = dump_lines();
    EXPECT_TRUE(contains(lines, "10.0.0.5:443-->7"));
    EXPECT_TRUE(contains(lines, "10.0.0.2-10.0.0.5:443-->98765"));
    EXPECT_TRUE(contains(lines, "g_upl_time node count is 2"));
    int illegal = 0;
    for (const LogLine &l : log.lines())
        illegal += l.level == LOG_WARNING && l.text == "param illegal";
    EXPECT_EQ(illegal, 2);
    EXPECT_FALSE(contains(lines, "10.0.0.2-10.0.0.3:22-->0"));
}

TEST_F(DiagTest, ListsPrintInReverseKeyOrder)
{
    write_conf(clt_net_ini(kConf, "cnt = 2\nblack_process_0 = a.exe\nblack_process_1 = b.exe\n",
                           "cnt = 3\nwhite_process_0 = x.exe\nwhite_process_1 = y.exe\n"
                           "white_process_2 = z.exe\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    log.clear();
    EXPECT_EQ(command(2).code, 0);
    EXPECT_EQ(command(3).code, 0);
    EXPECT_EQ(dump_lines(),
              (Lines{"recv ipc msg 2", "==start print black list", "b.exe", "a.exe",
                     "==end print black list", "recv ipc msg 3", "==start print white list",
                     "z.exe", "y.exe", "x.exe", "==end print white list"}));
    for (const LogLine &l : log.lines())
        EXPECT_EQ(l.level, LOG_INFO) << l.text;
}

/* ---- a dump while the worker changes the tables ------------------------ */

/* A thread playing the worker changes the tables only under tables_lock(),
 * two entries at a time, and now and then tears everything down and starts
 * again.  Every dump must see a whole step: an even count. */
TEST_F(DiagTest, DumpsNeverSeeAHalfDoneChange)
{
    write_conf(clt_net_ini(kConf, "cnt = 1\nblack_process_0 = a.exe\n"));
    tables_lock();
    ASSERT_EQ(init_clt_net_impl(), 0);
    tables_unlock();

    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (uint32_t i = 0; i < 1000000 && !done.load(); i++) {
            tables_lock();
            if (i % 64 == 63) {
                free_clt_net_impl();
                init_clt_net_impl();
            } else {
                char ip[16];
                snprintf(ip, sizeof ip, "10.%u.%u.1", (i >> 8) & 255, i & 255);
                add_net_cnt(ip, 80, i);
                add_net_cnt(ip, 443, i);
                add_upl_time("10.0.0.1", ip, 80, i + 1);
                add_upl_time("10.0.0.1", ip, 443, i + 1);
            }
            tables_unlock();
            std::this_thread::yield();
        }
    });

    int answered = 0;
    for (int i = 0; i < 40; i++)
        answered += command(i % 4).code == 0;
    done = true;
    worker.join();
    EXPECT_EQ(answered, 40);

    for (const std::string &text : dump_lines()) {
        for (const char *prefix : {"g_net_cnt node count is ", "g_upl_time node count is "}) {
            if (text.rfind(prefix, 0) == 0) {
                EXPECT_EQ(atoi(text.c_str() + strlen(prefix)) % 2, 0) << text;
            }
        }
    }
    tables_lock();
    free_clt_net_impl();
    tables_unlock();
}

namespace {

/* A listening pipeline that holds the worker inside the router until the
 * test lets it go. */
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
bool g_held = false, g_released = false;

void held_listening(uint32_t, const char *, uint16_t)
{
    std::unique_lock<std::mutex> lk(g_hold_mu);
    g_held = true;
    g_hold_cv.notify_all();
    g_hold_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_released; });
}

} // namespace

/* The real worker path: while the router handles an event (here held in
 * the listening pipeline), a dump asked for on the IPC thread waits until
 * the event is done, and is answered then. */
TEST_F(DiagTest, DumpWaitsForTheEventTheWorkerIsHandling)
{
    write_conf(clt_net_ini(kConf, "cnt = 0\n"));
    tables_lock();
    ASSERT_EQ(init_clt_net_impl(), 0);
    tables_unlock();
    ASSERT_EQ(create_event_ring(), 0);
    ASSERT_EQ(init_handler_registry(), 0);
    ASSERT_EQ(register_network_event_handler(handle_event, ROUTER_NAME), 0u);
    const router_sinks saved = g_router_sinks;
    g_router_sinks.listening = held_listening;
    g_held = g_released = false;

    net_event_record record;
    memset(&record, 0, sizeof record);
    record.kind = NET_EVENT_KIND_LISTEN;
    record.pid = 1;
    record.lport = htons(8080);
    ASSERT_EQ(push_event(&record), 0);
    std::thread worker([] { drain_event_ring(); });
    {
        std::unique_lock<std::mutex> lk(g_hold_mu);
        ASSERT_TRUE(g_hold_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_held; }));
    }

    std::atomic<int> code{-1};
    std::thread dump([&] { code = command(0).code; });
    /* Held, the dump cannot finish, however long we look. */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(code.load(), -1) << "the dump ran while the worker changed the tables";
    {
        std::lock_guard<std::mutex> lk(g_hold_mu);
        g_released = true;
    }
    g_hold_cv.notify_all();
    worker.join();
    dump.join();
    EXPECT_EQ(code.load(), 0);

    g_router_sinks = saved;
    release_handler_registry();
    release_event_ring();
    tables_lock();
    free_clt_net_impl();
    tables_unlock();
}
