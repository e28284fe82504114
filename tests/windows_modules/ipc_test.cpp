/*
 * ipc_test.cpp - the IPC server of libtavipc on Windows: requests over the
 * installation's named pipe get the handlers' replies as on Linux, several
 * requests on one connection are answered in order, a pipe of the same
 * name found at the start refuses it (another agent of the installation),
 * and every spelling of one socket path names one pipe, another
 * installation another.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "agent/ipc/tav_ipc.h"
#include "platform/windows/pipe_name.h"
#include "tests/support/ipc_client.h"
#include "tests/windows_modules/standin_util.h"

namespace {

// Writes the body line first and the result afterwards; the client sees them in that order, as
// "state: 7" and then "result: 0 recv_succ".
int status_reply(void *conn, void *request, uint32_t id)
{
    status_output("test", "state: %d\n", 7);
    return tav_ipc_response(conn, request, id, 0, "recv_succ", 9);
}

int command_reply(void *conn, void *request, uint32_t id, int32_t command)
{
    status_output("test", "command %d\n", (int)command);
    // The last argument is the text's length without its NUL. Both texts have nine characters, so
    // one constant serves either branch; a text of another length needs its own count.
    return tav_ipc_response(conn, request, id, command == 5 ? 0 : 1, command == 5 ? "recv_succ" : "error cmd", 9);
}

class PipeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        socket_ = home_.path("var/run/ipc.sock");
        ASSERT_EQ(tav_ipc_server_start(socket_.c_str()), 0);
        // One function fills the first two slots, so a reply from it does not tell which of them
        // was called.
        ipc_handler_set set = {status_reply, status_reply, command_reply, nullptr};
        ASSERT_EQ(reg_ipc_handler("test_hdl", &set), 0);
    }
    void TearDown() override
    {
        unreg_ipc_handler();
        tav_ipc_server_stop();
    }
    TestHome home_;
    std::string socket_;
};

TEST_F(PipeServer, RepliesAsOnLinux)
{
    EXPECT_EQ(ipc_ask(socket_, "test_hdl status"), "state: 7\nresult: 0 recv_succ\n");
    EXPECT_EQ(ipc_ask(socket_, "test_hdl cmd 5"), "command 5\nresult: 0 recv_succ\n");
    EXPECT_EQ(ipc_ask(socket_, "test_hdl cmd 4"), "command 4\nresult: 1 error cmd\n");
    EXPECT_EQ(ipc_ask(socket_, "nobody status"), "result: 1 unknown handler\n");
    // The sign is refused before command_reply runs: no "command" line precedes the result.
    EXPECT_EQ(ipc_ask(socket_, "test_hdl cmd +5"), "result: 1 error request\n");
}

TEST_F(PipeServer, RequestsOfOneConnectionAreAnsweredInOrder)
{
    std::wstring name;
    ASSERT_TRUE(clt_ipc_pipe_name(socket_.c_str(), name));
    // SECURITY_IDENTIFICATION lets the server learn who the client is but not act as that client.
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    const char requests[] = "test_hdl status\ntest_hdl cmd 5\nnobody stats\n";
    DWORD wrote = 0;
    // All three requests go out in one write, so the server has to split them at the newlines. The
    // -1 keeps the array's closing NUL out of the stream.
    ASSERT_TRUE(WriteFile(pipe, requests, sizeof requests - 1, &wrote, nullptr));
    const std::string want = "state: 7\nresult: 0 recv_succ\ncommand 5\nresult: 0 recv_succ\nresult: 1 unknown handler\n";
    std::string got;
    ULONGLONG end = GetTickCount64() + 10000;
    // Replies may arrive in pieces, so reading goes on until as many bytes as expected are there;
    // a failed or empty read ends it early and the comparison below then shows what came.
    while (got.size() < want.size() && GetTickCount64() < end) {
        char buf[256];
        DWORD n = 0;
        if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0)
            break;
        got.append(buf, n);
    }
    CloseHandle(pipe);
    EXPECT_EQ(got, want);
}

TEST_F(PipeServer, APipeOfThatNameAlreadyThereRefusesTheStart)
{
    // SetUp's server holds the name and must give it up before the test can create the pipe
    // itself. The handler stays registered, which the last request relies on.
    tav_ipc_server_stop();
    std::wstring name;
    ASSERT_TRUE(clt_ipc_pipe_name(socket_.c_str(), name));
    HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(tav_ipc_server_start(socket_.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // Closing the only handle removes the pipe, so the same start now succeeds.
    CloseHandle(squatter);
    ASSERT_EQ(tav_ipc_server_start(socket_.c_str()), 0);
    EXPECT_EQ(ipc_ask(socket_, "test_hdl status"), "state: 7\nresult: 0 recv_succ\n");
}

TEST(PipeName, OneForEachInstallationWhateverTheSpelling)
{
    TestHome home, other;
    std::wstring a, b, c;
    ASSERT_TRUE(clt_ipc_pipe_name(home.path("var/run/ipc.sock").c_str(), a));
    // Differs from the first spelling in case, separators and a ".." step.
    ASSERT_TRUE(clt_ipc_pipe_name((home.bin() + "\\..\\VAR\\run/ipc.sock").c_str(), b));
    ASSERT_TRUE(clt_ipc_pipe_name(other.path("var/run/ipc.sock").c_str(), c));
    EXPECT_EQ(a, b) << "one socket, spelt two ways";
    EXPECT_NE(a, c) << "two installations";
    EXPECT_EQ(a.rfind(L"\\\\.\\pipe\\clt-net-agent-", 0), 0u);
    // Sixteen characters follow the fixed prefix, whatever the path's length.
    EXPECT_EQ(a.size(), wcslen(L"\\\\.\\pipe\\clt-net-agent-") + 16);
}

} // namespace
