/*
 * ipc_test.cpp - the IPC server and handler registry in this process, and
 * clt-netctl against them: replies are the status text then the result
 * line, bad requests get error replies, a client that never reads does not
 * hold up another, unreg_ipc_handler waits for a running handler.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "agent/ipc/tav_ipc.h"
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
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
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
    }
};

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
    const struct {
        const char *line;
        const char *reply;
    } cases[] = {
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
