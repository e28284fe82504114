/*
 * etw_test.cpp - the capture stand-in as a Windows DLL: its one source
 * there is the replay file, which "auto" plays too; a followed file is
 * played as lines are appended to it, and unregistering stops the play,
 * after which the callback is not called again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "clt_net/etw_record.h"
#include "tests/windows_modules/standin_util.h"

namespace {

// The callback can run while the test thread polls seen(), so g_pids is touched only with this
// lock held.
std::mutex g_lock;
std::vector<uint32_t> g_pids;

int32_t on_event(int32_t type, void *record)
{
    // The type is checked before the cast, since only a network event's record is read as an
    // etw_record; other types are passed over and still answered with 0.
    if (type == ETW_EVENT_NETWORK) {
        std::lock_guard<std::mutex> lock(g_lock);
        g_pids.push_back(static_cast<etw_record *>(record)->pid);
    }
    return 0;
}

size_t seen()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_pids.size();
}

class Capture : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        {
            // g_pids is global and outlives a test: left uncleared, the "auto" run would start
            // with the two pids of the "replay" run, and seen() == 1 would never hold.
            std::lock_guard<std::mutex> lock(g_lock);
            g_pids.clear();
        }
        home_.write("config/etw.ini", std::string("[capture]\nsource = ") + GetParam() +
                                          "\nreplay_file = var/cache/replay.txt\nfollow = 1\nbackpressure = 0\n");
        home_.write("var/cache/replay.txt", "net 0 4242 192.0.2.10 40000 198.51.100.20 443 0\n");
        ASSERT_TRUE(dll_.loaded());
        set_cb_ = dll_.fn<etw_set_cb_fn>("etw_set_cb");
        ASSERT_NE(set_cb_, nullptr);
    }
    void TearDown() override
    {
        // Unregisters even when an assertion ended the test early, while dll_ still exists;
        // set_cb_ is null if SetUp stopped before finding it.
        if (set_cb_)
            set_cb_(ETW_EVENT_MASK, nullptr);
    }
    TestHome home_;
    StandIn dll_{"zel_etw.2.dll"};
    etw_set_cb_fn set_cb_ = nullptr;
};

TEST_P(Capture, PlaysTheReplayFileAndWhatIsAppended)
{
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
    // The first line must have been played before the next is appended, so that 4343 can only
    // arrive by following the file.
    EXPECT_TRUE(eventually([] { return seen() == 1; }));
    home_.append("var/cache/replay.txt", "net 0 4343 192.0.2.10 40001 198.51.100.20 443 0\n");
    EXPECT_TRUE(eventually([] { return seen() == 2; }));
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, nullptr), 0);
    home_.append("var/cache/replay.txt", "net 0 4444 192.0.2.10 40002 198.51.100.20 443 0\n");
    // That nothing arrives cannot be polled for, so a fixed wait gives a wrongly continued play
    // time to deliver 4444.
    Sleep(200);
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_EQ(g_pids, (std::vector<uint32_t>{4242, 4343}));
}

INSTANTIATE_TEST_SUITE_P(Sources, Capture, ::testing::Values("replay", "auto"));

TEST(CaptureSources, LiveSourcesAreNotAvailable)
{
    TestHome home;
    home.write("config/etw.ini", "[capture]\nsource = netlink\n");
    StandIn dll("zel_etw.2.dll");
    auto set_cb = dll.fn<etw_set_cb_fn>("etw_set_cb");
    ASSERT_NE(set_cb, nullptr);
    EXPECT_EQ(set_cb(ETW_EVENT_MASK, on_event), -1);
}

} // namespace
