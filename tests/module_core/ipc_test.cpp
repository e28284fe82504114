/*
 * The "clt_hdl" status and statistics handlers, asked through a real IPC
 * server on a throw-away socket.
 */
#include <gtest/gtest.h>


#include <string>

#include "agent/ipc/tav_ipc.h"
#include "src/clt_net_test.h"
#include "tests/support/ipc_client.h"
#include "tests/support/test_home.h"

namespace {

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The socket lies inside the test's own home, so requests do not reach another agent's
        // server.
        socket_path = home.path("var/run/ipc.sock");
        ASSERT_EQ(tav_ipc_server_start(socket_path.c_str()), 0);
        ASSERT_EQ(register_ipc_handlers(), 0);
    }
    void TearDown() override
    {
        // Reverse of SetUp: the handlers go before the server that calls them.
        unreg_ipc_handler();
        tav_ipc_server_stop();
    }

    /* The reply up to and including its "result:" line. */
    std::string ask(const std::string &request) { return ipc_ask(socket_path, request); }

    TestHome home;
    std::string socket_path;
};

TEST_F(IpcTest, StatusMovesAStartingAgentOnAndLeavesOthers)
{
    struct {
        // Only status 1 changes, to 2; 0, 2 and 3 stay as they are. The reply is the same in each
        // case, so the effect has to be read back through get_tav_status.
        int before, after;
    } cases[] = {{1, 2}, {2, 2}, {0, 0}, {3, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        set_tav_status(c.before);
        EXPECT_EQ(ask("clt_hdl status"), "result: 0 recv_succ\n");
        EXPECT_EQ(get_tav_status(nullptr, nullptr, 0), c.after);
    }
}

TEST_F(IpcTest, StatisticsPrintAllFourteenCountersInThreeBlocks)
{
    clt_net_stats &s = g_stats;
    // Listed in the order the handler prints them, so index i carries the value 1000 + i and a
    // swapped or misnamed counter shows up in the text.
    std::atomic<uint64_t> *all[] = {&s.total_cap,      &s.udp_snd_cap,      &s.tcp_cnt_cap,
                                    &s.tcp_act_cap,    &s.tcp_lis_cap,      &s.upload_merge,
                                    &s.get_proc_info_err, &s.upload_err,    &s.upload_count,
                                    &s.catch_bw_list,  &s.get_header_err,   &s.format_msg_err,
                                    &s.default_filter, &s.ring_full};
    // The counters belong to the whole process, so their values are put back at the end.
    uint64_t saved[14];
    for (int i = 0; i < 14; i++) {
        saved[i] = all[i]->load();
        // Index 1 gets 0 to show that a zero counter is still printed.
        all[i]->store(i == 1 ? 0 : 1000 + (uint64_t)i);
    }
    // Cut to 32 bits this would print as 878082192 instead of 78187493520.
    s.ring_full.store(0x1234567890ull); /* wider than 32 bits */
    std::string want = "\ntotal_cap: 1000\nudp_snd_cap: 0\ntcp_cnt_cap: 1002\ntcp_act_cap: 1003\n"
                       "tcp_lis_cap: 1004\nupload_merge: 1005\nget_proc_info_err: 1006\n"
                       "upload_err: 1007\nupload_count: 1008\n"
                       "catch_bw_list: 1009\nget_header_err: 1010\nformat_msg_err: 1011\n"
                       "\ndefault_filter: 1012\nring_full: 78187493520\n"
                       "result: 0 recv_succ\n";
    // EXPECT, not ASSERT, so that a mismatch still reaches the loop that restores the counters.
    EXPECT_EQ(ask("clt_hdl stats"), want);
    for (int i = 0; i < 14; i++)
        all[i]->store(saved[i]);
}

} // namespace
