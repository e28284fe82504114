/*
 * The worker's life: zel_clt_net_init and its refusals, the initialisation
 * chain and a clean tear-down after a failed step, the main loop following
 * the ETW switch, and a restart that receives events again.  The worker
 * runs against the real stand-ins of a throw-away installation; the
 * switches come from a block the test sets directly.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "src/clt_net_test.h"
#include "src/etw_event_impl_test.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

namespace {

constexpr uint32_t FAIL = 0xFFFFFFFFu;
constexpr const char *kReplay = "var/cache/replay.txt";

void ignore_event(net_event_record *, handler_node *) {}

/* pids seen by the counting handler, on the worker thread. */
std::mutex g_seen_mu;
std::vector<uint32_t> g_seen_pids;
void count_event(net_event_record *r, handler_node *)
{
    std::lock_guard<std::mutex> g(g_seen_mu);
    g_seen_pids.push_back(r->pid);
}
bool seen_pid(uint32_t pid)
{
    std::lock_guard<std::mutex> g(g_seen_mu);
    for (uint32_t p : g_seen_pids)
        if (p == pid)
            return true;
    return false;
}

std::string replay_line(uint32_t pid)
{
    return "net 0 " + std::to_string(pid) + " 192.0.2.10 40000 198.51.100.20 443 0\n";
}

/* A fake capture module: it keeps the callback it is given, and asked to
 * unregister it delivers one last event first, as a capture thread still
 * inside the callback may, noting whether the ring was still there and
 * what the callback answered. */
std::atomic<etw_callback> g_fake_callback{nullptr};
std::atomic<int> g_last_event_ring{-1}; /* 1: the ring existed, 0: it was gone */
std::atomic<int32_t> g_last_event_answer{1};

int32_t fake_etw_set_cb(uint32_t, etw_callback callback)
{
    if (callback) {
        g_fake_callback.store(callback);
        return 0;
    }
    etw_callback was = g_fake_callback.exchange(nullptr);
    if (was) {
        etw_record r;
        memset(&r, 0, sizeof r);
        r.pid = 4321;
        r.saddr = inet_addr("192.0.2.10");
        r.sport = htons(40000);
        r.daddr = inet_addr("198.51.100.20");
        r.dport = htons(443);
        g_last_event_ring.store(g_event_ring != nullptr);
        g_last_event_answer.store(was(ETW_EVENT_NETWORK, &r));
    }
    return 0;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") +
                                         kReplay + "\nfollow = 1\n");
        home.write(kReplay, "");
        set_switch_block_for_test(sw.block);
        sw.set(1, 1, 0);
        reset_capture_binding_for_test();
        ASSERT_EQ(g_module_state.load(), 0);
    }
    void TearDown() override
    {
        stop_worker();
        home.restore_module(module_file("zel_etw.2"));
        reset_capture_binding_for_test();
        set_switch_block_for_test(nullptr);
    }
    /* The loop notices the switches within one iteration (at most 5 s). */
    void stop_worker()
    {
        sw.set(0, 0, 0);
        EXPECT_TRUE(wait_until([] { return g_module_state.load() == 0; }, 20000));
    }
    bool wait_log(const std::string &text, int n = 1)
    {
        return wait_until([&] { return log.count(text) >= n; }, 20000);
    }
    /* The registry exists once the chain got past it; poll the export. */
    static bool register_when_live(net_event_handler h, const char *name)
    {
        return wait_until([&] { return register_network_event_handler(h, name) == 0; }, 20000);
    }

    TestHome home;
    FakeSwitches sw;
    LogCapture log;
};

TEST_F(WorkerTest, SecondStartIsRefusedWhileTheWorkerRuns)
{
    EXPECT_EQ(zel_clt_net_init(), 0);
    EXPECT_EQ(g_module_state.load(), 1);
    ASSERT_TRUE(wait_log("start clt net main loop"));
    EXPECT_EQ(zel_clt_net_init(), 0);
    EXPECT_EQ(log.count("zel_clt_net thread already runing.", LOG_DEBUG), 1);
    EXPECT_EQ(log.count("clt_net init", LOG_INFO), 1);
    EXPECT_EQ(log.count("init handler list success.", LOG_INFO), 1);
    EXPECT_EQ(register_network_event_handler(ignore_event, "probe"), 0u);

    stop_worker();
    EXPECT_EQ(log.count("exit clt net main loop", LOG_INFO), 1);
    EXPECT_EQ(register_network_event_handler(ignore_event, "probe"), FAIL);
    EXPECT_EQ(g_event_ring, nullptr);
    /* The IPC name is free again: the tear-down unregistered it. */
    EXPECT_EQ(register_ipc_handlers(), 0);
    unreg_ipc_handler();
}

/* Only the low byte of a switch counts for the initialiser's test. */
TEST_F(WorkerTest, BothSwitchesOffStartsNothingUntilOneComesOn)
{
    struct {
        int16_t netinfo, dns;
    } refused[] = {{0, 0}, {256, 0}, {0, 512}, {256, 256}};
    for (const auto &c : refused) {
        SCOPED_TRACE(std::to_string(c.netinfo) + "/" + std::to_string(c.dns));
        sw.set(c.netinfo, c.dns, 0);
        log.clear();
        EXPECT_EQ(zel_clt_net_init(), 0);
        EXPECT_EQ(g_module_state.load(), 0);
        EXPECT_EQ(log.count("dns and netinfo not enabled", LOG_WARNING), 1);
    }
    sw.set(256, 1, 0);
    EXPECT_EQ(zel_clt_net_init(), 0);
    EXPECT_EQ(g_module_state.load(), 1);
    EXPECT_EQ(g_netinfo_flag.load(), 0) << "256 is off for the flags";
    EXPECT_EQ(g_dns_flag.load(), 1);
    ASSERT_TRUE(wait_log("start clt net main loop"));
}

/* 256 is on for the loop: with netinfo 256 and DNS 0 the loop goes on
 * after each iteration, which a second record proves without waiting. */
TEST_F(WorkerTest, SwitchOf256KeepsTheLoopRunning)
{
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen_pids.clear();
    }
    sw.set(256, 1, 0);
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(register_when_live(count_event, "counter"));
    ASSERT_TRUE(wait_log("start clt net main loop"));
    sw.set(256, 0, 0);
    /* Capture is off, so this thread is the only producer. */
    for (uint32_t pid : {81u, 82u}) {
        net_event_record r;
        memset(&r, 0, sizeof r);
        r.pid = pid;
        ASSERT_EQ(push_event(&r), 0);
        ASSERT_TRUE(wait_until([&] { return seen_pid(pid); }, 20000)) << pid;
    }
    EXPECT_EQ(g_module_state.load(), 1);
    EXPECT_EQ(log.count("exit clt net main loop"), 0);
}

TEST_F(WorkerTest, BlockWithoutValidSwitchesStartsWithBothFlagsOn)
{
    sw.set(0, 0, 0);
    sw.set16(SWITCH_OFF_VALID, 0);
    EXPECT_EQ(zel_clt_net_init(), 0);
    EXPECT_EQ(g_module_state.load(), 1);
    EXPECT_EQ(g_netinfo_flag.load(), 1);
    EXPECT_EQ(g_dns_flag.load(), 1);
    ASSERT_TRUE(wait_log("start clt net main loop"));
}

/* A failed step ends the chain: nothing after it is attempted, the
 * tear-down releases what exists, and a later start runs the whole chain. */
TEST_F(WorkerTest, FailedConfigurationTearsDownCleanly)
{
    std::string config = home.read("config/clt_net.ini");
    home.remove("config/clt_net.ini");
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_until([] { return g_module_state.load() == 0; }, 20000));
    EXPECT_EQ(log.count("init handler list success."), 0);
    EXPECT_EQ(log.count("start clt net main loop"), 0);
    EXPECT_EQ(g_event_ring, nullptr);
    EXPECT_EQ(register_network_event_handler(ignore_event, "probe"), FAIL);
    EXPECT_EQ(register_ipc_handlers(), 0) << "the IPC handlers were unregistered";
    unreg_ipc_handler();

    home.write("config/clt_net.ini", config);
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_log("start clt net main loop"));
}

/* Capture that cannot be enabled is tried again in every iteration; a
 * record in the ring makes an iteration end without the 5-second wait. */
TEST_F(WorkerTest, FailingEnableIsRetriedEveryIteration)
{
    home.hide_module(module_file("zel_etw.2"));
    sw.set(1, 1, 1);
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_log("start clt net main loop"));
    /* The capture module is missing, so this thread is the only producer. */
    for (uint32_t i = 0; i < 3; i++) {
        net_event_record r;
        memset(&r, 0, sizeof r);
        r.pid = i;
        ASSERT_EQ(push_event(&r), 0);
    }
    EXPECT_TRUE(wait_log("etw switch change, old: 0, new: 1", 3));
    EXPECT_GE(log.count("enable etw proc failed -100", LOG_ERROR), 3);
    EXPECT_GE(log.count("etw not enable", LOG_WARNING), 3);
    EXPECT_EQ(g_etw_state.load(), 0);
}

/* Events reach a plug-in's handler; after both switches went off and on
 * again, the new worker enables capture again and the plug-in, registered
 * afresh, receives events again.  The statistics go on counting across the
 * restart: neither the start nor the tear-down resets them. */
TEST_F(WorkerTest, RestartedWorkerSeesEventsAgain)
{
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen_pids.clear();
    }
    /* No worker and no capture run yet, so nothing else raises it now. */
    const uint64_t base = 1ull << 40;
    g_stats.tcp_cnt_cap.store(base);
    sw.set(1, 1, 1);
    for (uint32_t round : {1u, 2u}) {
        SCOPED_TRACE(round);
        EXPECT_EQ(zel_clt_net_init(), 0);
        ASSERT_TRUE(register_when_live(count_event, "counter"));
        ASSERT_TRUE(wait_until([] { return g_etw_state.load() == 1; }, 20000));
        uint32_t pid = 70000 + round;
        home.append(kReplay, replay_line(pid));
        EXPECT_TRUE(wait_until([&] { return seen_pid(pid); }, 20000));
        EXPECT_EQ(log.count("register func \"handle_event\""), (int)round)
            << "one router per worker";

        stop_worker();
        EXPECT_EQ(g_etw_state.load(), 0) << "the tear-down resets the ETW state";
        EXPECT_GE(g_stats.tcp_cnt_cap.load(), base + round) << "counters outlive the worker";
        sw.set(1, 1, 1);
    }
}

/* A worker stopped by the netinfo and DNS switches alone, with the ETW
 * switch left on, must capture again after the restart: the tear-down
 * returns the ETW state to 0, so the new worker's first iteration sees a
 * change and enables capture, although the switch never moved. */
TEST_F(WorkerTest, RestartWithTheEtwSwitchHeldOnCapturesAgain)
{
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen_pids.clear();
    }
    sw.set(1, 1, 1);
    for (uint32_t round : {1u, 2u}) {
        SCOPED_TRACE(round);
        EXPECT_EQ(zel_clt_net_init(), 0);
        ASSERT_TRUE(register_when_live(count_event, "counter"));
        uint32_t pid = 71000 + round;
        home.append(kReplay, replay_line(pid));
        EXPECT_TRUE(wait_until([&] { return seen_pid(pid); }, 20000)) << "capture is on";
        EXPECT_EQ(log.count("etw switch change, old: 0, new: 1"), (int)round);

        sw.set(0, 0, 1);
        EXPECT_TRUE(wait_until([] { return g_module_state.load() == 0; }, 20000));
        sw.set(1, 1, 1);
    }
}

/* The tear-down unregisters the callback before it releases the ring: an
 * event the capture module delivers while the callback is being
 * unregistered still finds the ring and is queued. */
TEST_F(WorkerTest, CaptureIsDisabledBeforeTheRingIsReleased)
{
    g_last_event_ring.store(-1);
    g_last_event_answer.store(1);
    set_capture_binding_for_test(fake_etw_set_cb);
    sw.set(1, 1, 1);
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_until([] { return g_fake_callback.load() != nullptr; }, 20000));
    /* The ETW switch stays on, so that the tear-down is what unregisters. */
    sw.set(0, 0, 1);
    EXPECT_TRUE(wait_until([] { return g_module_state.load() == 0; }, 20000));
    EXPECT_EQ(g_last_event_ring.load(), 1) << "the last event came after the ring was released";
    EXPECT_EQ(g_last_event_answer.load(), 0) << "the last event was not queued";
}

/* A place that floods and then goes quiet has its count written by the
 * worker within a few seconds, with no other line to bring it out: one
 * second of window, the worker's one-second timer, and at most one 5 s
 * iteration of its loop. */
TEST_F(WorkerTest, AQuietPlaceHasItsCountWrittenWithinSeconds)
{
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_log("start clt net main loop"));
    for (int i = 0; i < 12; i++)
        error_output(LOG_WARNING, "flood.cpp", 7, "the same line");
    EXPECT_EQ(log.count("the same line"), 5);
    /* Nothing else logs meanwhile: without the flush the count waits for
     * the worker's stop. */
    EXPECT_TRUE(wait_until([&] { return log.count("last message repeated 7 times") == 1; }, 20000));
}

/* While the worker runs, the module is registered with the keep-alive
 * service: its heartbeat file names the allowed silence of 180 seconds. */
TEST_F(WorkerTest, WorkerKeepsItselfRegisteredWithTheKeepAliveService)
{
    home.remove("var/run/keepalive_clt_net");
    EXPECT_EQ(zel_clt_net_init(), 0);
    ASSERT_TRUE(wait_log("start clt net main loop"));
    std::string beat = home.read("var/run/keepalive_clt_net");
    EXPECT_NE(beat.find(" 180\n"), std::string::npos) << beat;
}

/* ---- the ETW switch, one step at a time ------------------------------ */

class EtwSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") +
                                         kReplay + "\nfollow = 1\n");
        home.write(kReplay, "");
        set_switch_block_for_test(sw.block);
        reset_capture_binding_for_test();
        g_etw_state.store(0);
        ASSERT_EQ(create_event_ring(), 0);
        ASSERT_EQ(init_handler_registry(), 0);
    }
    void TearDown() override
    {
        disable_capture();
        release_handler_registry();
        release_event_ring();
        g_etw_state.store(0);
        home.restore_module(module_file("zel_etw.2"));
        reset_capture_binding_for_test();
        set_switch_block_for_test(nullptr);
    }
    TestHome home;
    FakeSwitches sw;
    LogCapture log;
};

TEST_F(EtwSwitchTest, StateFollowsTheSwitch)
{
    struct Step {
        int16_t etw;
        int32_t state_after;
        const char *change; /* the logged change, or null */
    } steps[] = {
        {0, 0, nullptr},
        {1, 1, "etw switch change, old: 0, new: 1"},
        {1, 1, nullptr},
        {2, 2, "etw switch change, old: 1, new: 2"},
        {0, 0, "etw switch change, old: 2, new: 0"},
        {0, 0, nullptr},
        {1, 1, "etw switch change, old: 0, new: 1"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.etw);
        sw.set(1, 1, s.etw);
        log.clear();
        follow_etw_switch();
        EXPECT_EQ(g_etw_state.load(), s.state_after);
        int changes = 0;
        for (const LogLine &l : log.lines())
            if (l.text.rfind("etw switch change", 0) == 0)
                changes++;
        EXPECT_EQ(changes, s.change ? 1 : 0);
        if (s.change) {
            EXPECT_EQ(log.count(s.change, LOG_INFO), 1);
        }
    }
    /* Capture is on at the end: a replayed line reaches the ring. */
    uint64_t before = g_stats.tcp_cnt_cap.load();
    home.append(kReplay, replay_line(70100));
    EXPECT_TRUE(wait_until([&] { return g_stats.tcp_cnt_cap.load() > before; }));
}

TEST_F(EtwSwitchTest, RouterIsAddedOnceHoweverOftenCaptureIsEnabled)
{
    for (int16_t etw : {1, 2, 0, 1, 0, 3}) {
        sw.set(1, 1, etw);
        follow_etw_switch();
    }
    EXPECT_EQ(log.count("register func \"handle_event\"", LOG_DEBUG), 1);
}

struct EnableFailure {
    const char *what;
    bool hide_module;
    bool follow;
    const char *error;
    int not_enabled_lines;
};

TEST_F(EtwSwitchTest, FailedEnableKeepsTheStateAndIsTriedAgain)
{
    const EnableFailure cases[] = {
        {"module missing", true, true, "enable etw proc failed -100", 1},
        {"registration refused", false, false, "enable etw proc failed -1", 0},
    };
    for (const EnableFailure &c : cases) {
        SCOPED_TRACE(c.what);
        reset_capture_binding_for_test();
        if (c.hide_module)
            home.hide_module(module_file("zel_etw.2"));
        /* Without follow, a missing replay file refuses the registration. */
        home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") +
                                         "var/cache/none.txt\nfollow = " +
                                         (c.follow ? "1" : "0") + "\n");
        sw.set(1, 1, 1);
        log.clear();
        for (int i = 0; i < 2; i++) {
            follow_etw_switch();
            EXPECT_EQ(g_etw_state.load(), 0);
        }
        EXPECT_EQ(log.count("etw switch change, old: 0, new: 1", LOG_INFO), 2);
        EXPECT_EQ(log.count(c.error, LOG_ERROR), 2);
        EXPECT_EQ(log.count("etw not enable", LOG_WARNING), 2 * c.not_enabled_lines);
        EXPECT_EQ(log.count("register func \"handle_event\""), 0);
        home.restore_module(module_file("zel_etw.2"));
    }
    /* Once the module can register, the next step enables capture. */
    reset_capture_binding_for_test();
    home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") +
                                     kReplay + "\nfollow = 1\n");
    follow_etw_switch();
    EXPECT_EQ(g_etw_state.load(), 1);
}

} // namespace
