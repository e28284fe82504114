/*
 * ipc_test.cpp - the IPC server and handler registry in this process, and
 * clt-netctl against them: replies are the status text then the result
 * line, bad requests get error replies, a client that never reads does not
 * hold up another, unreg_ipc_handler waits for a running handler, idle
 * clients neither stay for ever nor lock a new one out, a half-closed
 * client is answered, and diagnostic commands are rationed while other
 * requests go on.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "agent/ipc/tav_ipc_test.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_home.h"

namespace {

const char *kSocket = "@/../var/run/ipc.sock";
const std::string kBig(256 * 1024, 'x');

std::atomic<bool> g_block_entered, g_block_release;

int on_status(void *c, void *r, uint32_t id)
{
    status_output("test", "line %I64u %s\n", (uint64_t)42, "two");
    /* Only `length` bytes of the text count. */
    return tav_ipc_response(c, r, id, 0, "recv_succXYZ", 9);
}

int on_stats(void *c, void *r, uint32_t id)
{
    return tav_ipc_response(c, r, id, 7, "seven", 5);
}

int on_command(void *c, void *r, uint32_t id, int32_t cmd)
{
    if (cmd == 1) {
        status_output("test", "%s", kBig.c_str());
    } else if (cmd == 2) {
        g_block_entered = true;
        for (int i = 0; i < 1000 && !g_block_release; i++)
            usleep(10000);
    } else if (cmd == 3) {
        return 0; /* never replies */
    } else if (cmd == 4) {
        usleep(600 * 1000); /* a long dump */
    }
    status_output("test", "cmd %d\n", cmd);
    return tav_ipc_response(c, r, id, 0, "recv_succ", 9);
}

const ipc_handler_set kFullSet = {on_status, on_stats, on_command, nullptr};
const ipc_handler_set kStatusOnly = {on_status, nullptr, nullptr, nullptr};

int connect_to(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads until a complete "result:" line arrived (or EOF, or 10 s). */
std::string read_reply(int fd, bool *eof = nullptr)
{
    std::string got;
    for (int waited = 0; waited < 10000;) {
        size_t r = got.rfind("result: ");
        if (r != std::string::npos && (r == 0 || got[r - 1] == '\n') &&
            got.find('\n', r) != std::string::npos)
            break;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            waited += 100;
            continue;
        }
        char buf[65536];
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) {
            if (eof)
                *eof = true;
            break;
        }
        got.append(buf, (size_t)k);
    }
    return got;
}

std::string request(int fd, const std::string &line)
{
    std::string text = line + "\n";
    /* A connection the server closed fails the write, not the program. */
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    return read_reply(fd);
}

class IpcTest : public ::testing::Test {
protected:
    TestHome home;
    std::string sock = home.path("var/run/ipc.sock");

    void SetUp() override
    {
        g_block_entered = g_block_release = false;
        ASSERT_EQ(tav_ipc_server_start(kSocket), 0) << strerror(errno);
        ASSERT_EQ(reg_ipc_handler("clt_hdl", &kFullSet), 0);
    }
    void TearDown() override
    {
        g_block_release = true;
        unreg_ipc_handler();
        tav_ipc_server_stop();
        tav_ipc_test_set_limits(nullptr);
    }
};

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

/* True when the server closed FD within WITHIN_MS (read gives end of file). */
bool closed_by_server(int fd, int within_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, within_ms) <= 0)
        return false;
    char c;
    return read(fd, &c, 1) == 0;
}

/* Everything the server sends until it closes the connection (10 s at most). */
std::string read_to_end(int fd)
{
    std::string got;
    auto start = Clock::now();
    while (ms_since(start) < 10000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

void send_text(int fd, const std::string &text)
{
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
}

TEST_F(IpcTest, ReplyIsStatusTextThenResultLine)
{
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request(fd, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n");
    EXPECT_EQ(request(fd, "clt_hdl stats"), "result: 7 seven\n");
    EXPECT_EQ(request(fd, "clt_hdl cmd -2147483648"), "cmd -2147483648\nresult: 0 recv_succ\n");
    EXPECT_EQ(request(fd, "clt_hdl cmd 3"), "result: 1 no response\n");
    close(fd);

    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(reg_ipc_handler("clt_hdl", &kFullSet), -2) << "a taken name is refused";
}

TEST_F(IpcTest, BadRequestsGetErrorRepliesAndTheConnectionGoesOn)
{
    ASSERT_EQ(reg_ipc_handler("partial", &kStatusOnly), 0);
    using namespace std::string_literals;
    const struct {
        std::string line;
        const char *reply;
    } cases[] = {
        /* A handler name is a C string to the registry: a NUL must not cut
         * it short, nor hide anywhere else in the line. */
        {"clt_hdl\0 status"s, "result: 1 error request\n"},
        {"clt_hdl\0junk status"s, "result: 1 error request\n"},
        {"clt_hdl status\0"s, "result: 1 error request\n"},
        {"clt_hdl cmd 5\0"s, "result: 1 error request\n"},
        {"nobody\0 status"s, "result: 1 error request\n"},
        /* N is '-' and digits within 32 bits, nothing else. */
        {"clt_hdl cmd +3", "result: 1 error request\n"},
        {"clt_hdl cmd 3x", "result: 1 error request\n"},
        {"clt_hdl cmd 99999999999", "result: 1 error request\n"},
        {"clt_hdl cmd -2147483649", "result: 1 error request\n"},
        {"clt_hdl cmd -", "result: 1 error request\n"},
        {"clt_hdl cmd --1", "result: 1 error request\n"},
        {"clt_hdl cmd  3", "result: 1 error request\n"},
        {"clt_hdl cmd \f3", "result: 1 error request\n"},
        {"clt_hdl cmd \t3", "result: 1 error request\n"},
        {"clt_hdl cmd 0x10", "result: 1 error request\n"},
        {"clt_hdl cmd 3 4", "result: 1 error request\n"},
        {"clt_hdl cmd -1", "cmd -1\nresult: 0 recv_succ\n"},
        {"clt_hdl cmd 2147483647", "cmd 2147483647\nresult: 0 recv_succ\n"},
        {"clt_hdl cmd 007", "cmd 7\nresult: 0 recv_succ\n"},
        {"clt_hdl bogus", "result: 1 error request\n"},
        {"clt_hdl", "result: 1 error request\n"},
        {"", "result: 1 error request\n"},
        {"clt_hdl status now", "result: 1 error request\n"},
        {"clt_hdl cmd", "result: 1 error request\n"},
        {"clt_hdl cmd 12x", "result: 1 error request\n"},
        {"clt_hdl cmd 2147483648", "result: 1 error request\n"},
        {"nobody status", "result: 1 unknown handler\n"},
        {"partial stats", "result: 1 no handler\n"},
        {"partial status", "line 42 two\nresult: 0 recv_succ\n"},
        {"clt_hdl status\r", "line 42 two\nresult: 0 recv_succ\n"},
    };
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases)
        EXPECT_EQ(request(fd, c.line), c.reply) << "request: " << c.line;
    close(fd);
}

/* A client that shuts its sending side down after its last request, with
 * or without a newline, gets every reply, then the server closes. */
TEST_F(IpcTest, HalfClosedClientGetsEveryReply)
{
    const struct {
        const char *sent;
        const char *replies;
    } cases[] = {
        {"clt_hdl status", "line 42 two\nresult: 0 recv_succ\n"},
        {"clt_hdl status\r", "line 42 two\nresult: 0 recv_succ\n"},
        {"clt_hdl stats\nclt_hdl status", "result: 7 seven\nline 42 two\nresult: 0 recv_succ\n"},
        {"clt_hdl stats\n", "result: 7 seven\n"},
        {"clt_hdl cmd 5", "cmd 5\nresult: 0 recv_succ\n"},
        {"clt_hdl stat", "result: 1 error request\n"},
        {"", ""},
    };
    for (const auto &c : cases) {
        int fd = connect_to(sock);
        ASSERT_GE(fd, 0);
        send_text(fd, c.sent);
        ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
        EXPECT_EQ(read_to_end(fd), c.replies) << "sent: " << c.sent;
        close(fd);
    }
}

/* Sixty-four idle connections take every slot; the next client is still
 * answered, in place of the one idle longest. */
TEST_F(IpcTest, NewClientTakesTheSlotOfTheLongestIdle)
{
    std::vector<int> idle;
    for (int i = 0; i < 64; i++) {
        int fd = connect_to(sock);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    /* Client 0 is served, so the server has taken all 64 (they were queued
     * first) and client 1 is now the one idle longest. */
    EXPECT_EQ(request(idle[0], "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n");

    int late = connect_to(sock);
    ASSERT_GE(late, 0);
    EXPECT_EQ(request(late, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n");
    EXPECT_TRUE(closed_by_server(idle[1], 2000)) << "the longest idle client gives way";
    for (size_t i = 0; i < idle.size(); i++)
        if (i != 1) {
            EXPECT_FALSE(closed_by_server(idle[i], 0)) << "client " << i;
        }
    EXPECT_EQ(request(idle[2], "clt_hdl stats"), "result: 7 seven\n");
    close(late);
    for (int fd : idle)
        close(fd);
}

/* A client that sends nothing is closed after the idle time-out; one that
 * keeps asking is not. */
TEST_F(IpcTest, IdleClientIsClosedAfterTheTimeOut)
{
    tav_ipc_limits limits{};
    limits.idle_timeout_ms = 400;
    tav_ipc_test_set_limits(&limits);
    int quiet = connect_to(sock), busy = connect_to(sock), partial = connect_to(sock);
    ASSERT_GE(quiet, 0);
    ASSERT_GE(busy, 0);
    ASSERT_GE(partial, 0);
    send_text(partial, "clt_hdl sta"); /* half a line, then nothing */
    auto start = Clock::now();
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(request(busy, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n") << i;
        usleep(100000);
    }
    EXPECT_GE(ms_since(start), 1200);
    EXPECT_TRUE(closed_by_server(quiet, 0)) << "idle for more than 400 ms";
    EXPECT_TRUE(closed_by_server(partial, 0)) << "idle for more than 400 ms";
    EXPECT_FALSE(closed_by_server(busy, 0));
    close(quiet);
    close(busy);
    close(partial);
}

/* Reads whatever is there without waiting. */
std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

/* Three clients flood "cmd": the dumps are served one per 200 ms (the
 * ration here), each answered late rather than refused, while a status
 * request of another client is answered at once. */
TEST_F(IpcTest, CmdFloodIsServedAtTheRationedRate)
{
    tav_ipc_limits limits{};
    limits.cmd_budget_ms = 200; /* as shipped: the budget is full whenever the server read it */
    limits.cmd_min_cost_ms = 200;
    limits.cmd_share_percent = 100;
    tav_ipc_test_set_limits(&limits);
    {
        /* A request answered after the change: the rounds from here on use
         * the new limits. */
        int poke = connect_to(sock);
        request(poke, "clt_hdl stats");
        close(poke);
    }
    const std::string one = "cmd 5\nresult: 0 recv_succ\n";
    int flood[3];
    auto start = Clock::now();
    for (int &fd : flood) {
        fd = connect_to(sock);
        ASSERT_GE(fd, 0);
        send_text(fd, "clt_hdl cmd 5\nclt_hdl cmd 5\nclt_hdl cmd 5\n");
    }
    int other = connect_to(sock);
    ASSERT_GE(other, 0);
    EXPECT_EQ(request(other, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n");
    std::string got[3];
    size_t served = 0;
    for (int i = 0; i < 3; i++) {
        got[i] = drain(flood[i]);
        served += count_of(got[i], one);
    }
    EXPECT_LT(served, 9u) << "the status reply waited for the whole flood";

    for (int i = 0; i < 3; i++) {
        while (count_of(got[i], one) < 3 && ms_since(start) < 10000)
            got[i] += read_reply(flood[i]);
        EXPECT_EQ(got[i], one + one + one) << "client " << i;
        close(flood[i]);
    }
    /* Nine dumps, the first at once, then one per 200 ms. */
    EXPECT_GE(ms_since(start), 8 * 200 - 100);
    close(other);
}

/* A client whose dump waits for its ration is not idle: with an idle
 * time-out of 500 ms and a second dump rationed 2 s later, the client gets
 * both replies and stays connected. */
TEST_F(IpcTest, ClientWaitingForItsRationIsNotClosedAsIdle)
{
    tav_ipc_limits limits{};
    limits.idle_timeout_ms = 500;
    limits.cmd_budget_ms = 1000;
    limits.cmd_min_cost_ms = 1000; /* earned back at half the time: the next dump waits 2 s */
    limits.cmd_share_percent = 50;
    tav_ipc_test_set_limits(&limits);
    {
        int poke = connect_to(sock); /* later rounds use the limits */
        request(poke, "clt_hdl stats");
        close(poke);
    }
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    send_text(fd, "clt_hdl cmd 5\nclt_hdl cmd 5\n");
    EXPECT_EQ(read_reply(fd), "cmd 5\nresult: 0 recv_succ\n");
    /* Connected only now, so that a slow first reply (ThreadSanitizer, a
     * loaded host) cannot make this client idle before it asks. */
    int other = connect_to(sock);
    ASSERT_GE(other, 0);
    /* Another client's requests wake the server while the dump waits. */
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(request(other, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n") << i;
        usleep(100000);
    }
    EXPECT_EQ(read_reply(fd), "cmd 5\nresult: 0 recv_succ\n") << "closed while waiting";
    EXPECT_GE(ms_since(start), 1000) << "the second dump was rationed";
    close(fd);
    close(other);
}

/* A dump is charged the time its handler ran: with a full budget of
 * 200 ms, half the time, a dump of 600 ms leaves the budget 100 ms short
 * (300 ms were earned meanwhile), which takes 200 ms to earn back; had it
 * cost only its least (1 ms), the next would run at once. */
TEST_F(IpcTest, LongDumpIsChargedItsRunningTime)
{
    tav_ipc_limits limits{};
    limits.cmd_budget_ms = 200; /* as shipped, so the budget is full whenever the server read it */
    limits.cmd_min_cost_ms = 1;
    limits.cmd_share_percent = 50;
    tav_ipc_test_set_limits(&limits);
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request(fd, "clt_hdl stats"), "result: 7 seven\n"); /* later rounds use the limits */
    send_text(fd, "clt_hdl cmd 4\nclt_hdl cmd 5\n");
    EXPECT_EQ(read_reply(fd), "cmd 4\nresult: 0 recv_succ\n");
    auto after_long = Clock::now();
    EXPECT_EQ(read_reply(fd), "cmd 5\nresult: 0 recv_succ\n");
    EXPECT_GE(ms_since(after_long), 150);
    close(fd);
}

TEST_F(IpcTest, OverlongLineIsRefusedAndClosed)
{
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    std::string line = "clt_hdl cmd " + std::string(5 * 1024, '1') + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    bool eof = false;
    EXPECT_EQ(read_reply(fd, &eof), "result: 1 request too long\n");
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0) << "the server closes the connection";
    close(fd);

    int again = connect_to(sock);
    ASSERT_GE(again, 0);
    EXPECT_EQ(request(again, "clt_hdl cmd 5"), "cmd 5\nresult: 0 recv_succ\n");
    close(again);
}

TEST_F(IpcTest, ClientThatNeverReadsDoesNotStallAnother)
{
    int slow = connect_to(sock);
    ASSERT_GE(slow, 0);
    /* Forty replies of 256 KiB each, none of them ever read. */
    std::string burst;
    for (int i = 0; i < 40; i++)
        burst += "clt_hdl cmd 1\n";
    ASSERT_EQ(write(slow, burst.data(), burst.size()), (ssize_t)burst.size());

    int fast = connect_to(sock);
    ASSERT_GE(fast, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(request(fast, "clt_hdl status"), "line 42 two\nresult: 0 recv_succ\n");
    close(fast);

    /* The slow client still gets its first reply whole once it reads. */
    std::string first = read_reply(slow);
    EXPECT_EQ(first.substr(0, 1024), kBig.substr(0, 1024));
    close(slow);
}

TEST_F(IpcTest, UnregWaitsForARunningHandler)
{
    std::string reply;
    std::thread client([&] {
        int fd = connect_to(sock);
        if (fd >= 0) {
            reply = request(fd, "clt_hdl cmd 2");
            close(fd);
        }
    });
    for (int i = 0; i < 1000 && !g_block_entered; i++)
        usleep(10000);
    ASSERT_TRUE(g_block_entered);

    std::atomic<bool> unregistered{false};
    std::thread remover([&] {
        unreg_ipc_handler();
        unregistered = true;
    });
    usleep(100000);
    EXPECT_FALSE(unregistered) << "returned while the handler was still running";
    g_block_release = true;
    remover.join();
    client.join();
    EXPECT_TRUE(unregistered);
    EXPECT_EQ(reply, "cmd 2\nresult: 0 recv_succ\n");

    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(request(fd, "clt_hdl status"), "result: 1 unknown handler\n");
    close(fd);
    ASSERT_EQ(reg_ipc_handler("clt_hdl", &kFullSet), 0) << "the name is free again";
}

TEST_F(IpcTest, StaleSocketIsReplacedButALiveOneIsNot)
{
    tav_ipc_server_stop();
    struct stat st;
    EXPECT_NE(stat(sock.c_str(), &st), 0) << "stop removes the socket";

    /* A socket file whose server is gone. */
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(stale, (sockaddr *)&addr, sizeof addr), 0);
    close(stale);
    ASSERT_EQ(tav_ipc_server_start(kSocket), 0);
    tav_ipc_server_stop();

    /* A socket that answers belongs to someone else: leave it alone. */
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(live, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(live, 4), 0);
    errno = 0;
    EXPECT_NE(tav_ipc_server_start(kSocket), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(live);
    unlink(sock.c_str());
    ASSERT_EQ(tav_ipc_server_start(kSocket), 0); /* for TearDown */
}

/* clt-netctl against a server of this process. */
TEST(CltNetctlTest, ExitCodesFollowTheResult)
{
    AgentProcess agent; /* only its home: the server is ours */
    ASSERT_EQ(tav_ipc_server_start(kSocket), 0);
    ASSERT_EQ(reg_ipc_handler("clt_hdl", &kFullSet), 0);
    const struct {
        std::vector<std::string> args;
        int exit_code;
        const char *output;
    } cases[] = {
        {{"status"}, 0, "line 42 two\nresult: 0 recv_succ\n"},
        {{"stats"}, 1, "result: 7 seven\n"},
        {{"cmd", "5"}, 0, "cmd 5\nresult: 0 recv_succ\n"},
        {{"cmd", "3"}, 1, "result: 1 no response\n"},
        {{"cmd", "x"}, 2, ""},
        {{"cmd"}, 2, ""},
        {{}, 2, ""},
        {{"reboot"}, 2, ""},
    };
    for (const auto &c : cases) {
        CtlResult r = agent.ctl(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
        EXPECT_EQ(r.output, c.output) << what;
    }
    unreg_ipc_handler();
    tav_ipc_server_stop();
    EXPECT_EQ(agent.ctl({"status"}).exit_code, 2) << "no server";
}

} // namespace
