/*
 * etw_replay_test.cpp - the ETW capture stand-in driven by replay files:
 * what each line kind delivers, the mask, malformed lines, following a
 * growing file, and the registration guarantees (unregistering waits for the
 * callback, works from inside it, re-registering plays from the start).
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tavbase/tavbase_test.h"
#include "clt_net/etw_record.h"
#include "tests/support/test_home.h"

namespace {

using namespace std::chrono_literals;
// A wait returns as soon as its condition holds, so only a failing test spends the whole bound.
constexpr auto kBound = 10s; /* how long anything asynchronous may take */

// One delivered event. The bytes are kept whole instead of as an etw_record, so a raw line can be
// compared over all 64 bytes.
struct captured {
    int which; /* 1 or 2: the callback that saw it */
    int32_t type;
    std::array<unsigned char, 64> bytes;
    etw_record record() const
    {
        etw_record r;
        // Copying out avoids reading the byte array through an etw_record pointer, whose type and
        // alignment it does not promise.
        memcpy(&r, bytes.data(), sizeof r);
        return r;
    }
};

/* What the callbacks saw.  `hook` is set before a registration and read only
 * on the capture thread, so it needs no lock. */
struct collector {
    // Guards events only. The counters are atomic, and hook and delay are set while nothing is
    // registered.
    std::mutex m;
    std::condition_variable cv;
    std::vector<captured> events;
    std::atomic<int> running{0};
    std::atomic<int> calls_after_stop{0};
    std::atomic<bool> stopped{false};
    // The index is the event's position in events, which keeps growing across registrations until
    // the vector is cleared.
    std::function<void(size_t index)> hook;
    std::chrono::milliseconds delay{0};
} g_seen;

// Common body of both callbacks. running is raised first and lowered last, so a zero seen after
// unregistering means that no callback is still inside, not even in its delay or hook.
int32_t record_event(int which, int32_t type, void *record)
{
    g_seen.running++;
    if (g_seen.stopped)
        g_seen.calls_after_stop++;
    captured c{which, type, {}};
    // Reads 64 bytes whatever the event type, so the module must hand over a buffer of at least
    // that size, even for a short raw line.
    memcpy(c.bytes.data(), record, c.bytes.size());
    size_t index;
    {
        std::lock_guard<std::mutex> lk(g_seen.m);
        index = g_seen.events.size();
        g_seen.events.push_back(c);
    }
    // The lock is already released here. A test can therefore read the events while this callback
    // sleeps, and a hook can unregister without holding up a thread that wants the mutex.
    g_seen.cv.notify_all();
    if (g_seen.delay.count())
        std::this_thread::sleep_for(g_seen.delay);
    if (g_seen.hook)
        g_seen.hook(index);
    g_seen.running--;
    return 0;
}

// The callback signature has no context argument, so two functions are needed to tell which
// registration delivered an event.
int32_t callback_one(int32_t type, void *record) { return record_event(1, type, record); }
int32_t callback_two(int32_t type, void *record) { return record_event(2, type, record); }

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void log_sink(int, const char *, int, const char *text, void *)
{
    std::lock_guard<std::mutex> lk(g_log_mutex);
    g_log.push_back(text);
}

bool log_has(const std::string &needle)
{
    std::lock_guard<std::mutex> lk(g_log_mutex);
    for (const std::string &line : g_log)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

void *etw_module(const TestHome &home)
{
    /* Kept open for the whole program: the module's state is reset by
     * unregistering, and every test registers afresh. */
    static void *module = dlopen((home.bin() + "/zel_etw.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return module;
}

etw_set_cb_fn load_etw(const TestHome &home)
{
    void *module = etw_module(home);
    return module ? (etw_set_cb_fn)dlsym(module, "etw_set_cb") : nullptr;
}

// inet_addr yields network byte order, as the record holds it; ports are compared through htons
// for the same reason.
uint32_t addr(const char *dotted) { return inet_addr(dotted); }

class EtwReplay : public ::testing::Test {
protected:
    // Leaves every test with an empty log and a replay source that does not follow. A test that
    // needs other settings writes them before it registers.
    void SetUp() override
    {
        set_cb_ = load_etw(home_);
        ASSERT_NE(set_cb_, nullptr) << dlerror();
        {
            std::lock_guard<std::mutex> lk(g_log_mutex);
            g_log.clear();
        }
        tavbase_test_set_log_sink(log_sink, nullptr);
        configure(0);
    }

    void TearDown() override
    {
        // Unregistering comes first: the callback reads hook and delay without a lock, so they may
        // be reset only once it can no longer run. It also ends a play that a failed assertion
        // left going.
        set_cb_(ETW_EVENT_MASK, nullptr);
        tavbase_test_set_log_sink(nullptr, nullptr);
        g_seen.hook = nullptr;
        g_seen.delay = 0ms;
        g_seen.stopped = false;
        g_seen.calls_after_stop = 0;
        std::lock_guard<std::mutex> lk(g_seen.m);
        g_seen.events.clear();
    }

    void configure(int follow, const std::string &source = "replay")
    {
        home_.write("config/etw.ini", "[capture]\nsource = " + source +
                                          "\nreplay_file = var/cache/replay.txt\nfollow = " +
                                          std::to_string(follow) + "\n");
    }
    void replay(const std::string &text) { home_.write("var/cache/replay.txt", text); }

    /* True once at least n events arrived (within the bound). */
    bool wait_events(size_t n)
    {
        std::unique_lock<std::mutex> lk(g_seen.m);
        // The predicate is checked before the first wait, so events that came earlier count too. n
        // is the total since the vector was last cleared, not the number of new events.
        return g_seen.cv.wait_for(lk, kBound, [&] { return g_seen.events.size() >= n; });
    }
    // Returns a copy taken under the lock, since the capture thread may still be appending.
    std::vector<captured> events()
    {
        std::lock_guard<std::mutex> lk(g_seen.m);
        return g_seen.events;
    }
    /* Unregisters and returns the events seen; the play has ended then. */
    std::vector<captured> finish()
    {
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one. The events are read only after this call, when no more can be added.
        EXPECT_EQ(set_cb_(ETW_EVENT_MASK, nullptr), 0);
        return events();
    }

    TestHome home_;
    etw_set_cb_fn set_cb_ = nullptr;
};

TEST_F(EtwReplay, EveryLineKindBecomesItsRecord)
{
    // The indented line and the one ending in CR LF must parse like the others. Comment, blank and
    // sleep lines deliver nothing, which leaves four events.
    replay("# a comment, then a blank line\n"
           "\n"
           "net 0 4242 192.168.1.10 50000 93.184.216.34 443 7 0102030405060708\n"
           "   net 1 self 10.0.0.5 445 10.0.0.9 61000 0\r\n"
           "listen 3 self 0.0.0.0 8080\n"
           "sleep 1\n"
           "raw 2 01020304ff\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(4));
    std::vector<captured> got = finish();
    ASSERT_EQ(got.size(), 4u);

    EXPECT_EQ(got[0].type, ETW_EVENT_NETWORK);
    etw_record out = got[0].record();
    EXPECT_EQ(out.direction, 0u);
    EXPECT_EQ(out.pid, 4242u);
    EXPECT_EQ(out.saddr, addr("192.168.1.10"));
    EXPECT_EQ(out.sport, htons(50000));
    EXPECT_EQ(out.daddr, addr("93.184.216.34"));
    EXPECT_EQ(out.dport, htons(443));
    EXPECT_EQ(out.connect_status, 7u);
    const uint8_t carry[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(out.carry, carry, 8), 0);

    etw_record in = got[1].record();
    EXPECT_EQ(got[1].type, ETW_EVENT_NETWORK);
    EXPECT_EQ(in.direction, 1u);
    EXPECT_EQ(in.pid, (uint32_t)getpid());
    EXPECT_EQ(in.saddr, addr("10.0.0.5"));
    EXPECT_EQ(in.sport, htons(445));
    EXPECT_EQ(in.daddr, addr("10.0.0.9"));
    EXPECT_EQ(in.dport, htons(61000));
    EXPECT_EQ(in.connect_status, 0u);
    // The second line gives no carry field, so its eight bytes must be zero.
    const uint8_t zero[8] = {};
    EXPECT_EQ(memcmp(in.carry, zero, 8), 0);

    EXPECT_EQ(got[2].type, ETW_EVENT_LISTEN);
    etw_record lis = got[2].record();
    EXPECT_EQ(lis.direction, 3u);
    EXPECT_EQ(lis.pid, (uint32_t)getpid());
    EXPECT_EQ(lis.saddr, 0u);
    EXPECT_EQ(lis.sport, htons(8080));
    EXPECT_EQ(lis.daddr, 0u);
    EXPECT_EQ(lis.dport, 0u);

    EXPECT_EQ(got[3].type, ETW_EVENT_NETWORK);
    // The line supplies 5 bytes; the other 59 must arrive as zeros, not as remains of an earlier
    // record.
    std::array<unsigned char, 64> raw{};
    const unsigned char given[] = {0x01, 0x02, 0x03, 0x04, 0xff};
    memcpy(raw.data(), given, sizeof given);
    EXPECT_EQ(got[3].bytes, raw);
}

// Bit n of the mask admits type n; net lines are type 2 and listen lines type 6. Types -1 and 40
// have no bit in a 32-bit mask and must not appear in any case. A shift count wrapped to five bits
// would turn -1 into 31, which the third case would expose.
TEST_F(EtwReplay, MaskSelectsEventTypes)
{
    struct {
        uint32_t mask;
        std::vector<int32_t> types;
    } cases[] = {
        {ETW_EVENT_MASK, {2, 6}},
        {1u << 6, {6}},
        {(1u << 3) | (1u << 31), {3, 31}},
        {0, {}},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lk(g_seen.m);
            g_seen.events.clear();
        }
        /* Type 9, always in the mask, marks the end of the play. */
        replay("net 0 1 10.0.0.1 1 10.0.0.2 2 0\n"
               "listen 0 1 10.0.0.1 80\n"
               "raw 3 aa\nraw 31 bb\nraw -1 cc\nraw 40 dd\n"
               "raw 9 ee\n");
        ASSERT_EQ(set_cb_(c.mask | (1u << 9), callback_one), 0);
        // The marker is last in the file, so once it has arrived the lines before it have been
        // delivered or dropped. For mask 0 it is the only event.
        ASSERT_TRUE(wait_events(c.types.size() + 1)) << "mask " << c.mask;
        std::vector<captured> got = finish();
        std::vector<int32_t> types;
        for (const captured &e : got)
            types.push_back(e.type);
        std::vector<int32_t> want = c.types;
        want.push_back(9);
        EXPECT_EQ(types, want) << "mask " << c.mask;
    }
}

TEST_F(EtwReplay, MalformedLinesAreLoggedWithTheirNumberAndSkipped)
{
    const char *bad_lines[] = {
        "net 0 1 10.0.0.1 1 10.0.0.2 2",                    /* status missing */
        "net 0 1 10.0.0.300 1 10.0.0.2 2 0",                /* address */
        "net 0 1 10.0.0.1 65536 10.0.0.2 2 0",              /* port */
        "net 0 me 10.0.0.1 1 10.0.0.2 2 0",                 /* pid */
        "net 4294967296 1 10.0.0.1 1 10.0.0.2 2 0",         /* direction */
        "net 0 1 10.0.0.1 1 10.0.0.2 2 0 01020304",          /* carry too short */
        "net 0 1 10.0.0.1 1 10.0.0.2 2 0 010203040506070g",  /* carry not hex */
        "net 0 1 10.0.0.1 1 10.0.0.2 2 0 0102030405060708 x", /* extra field */
        "listen 0 1 10.0.0.1",                               /* port missing */
        "raw 2 abc",                                         /* odd digits */
        "raw 2 " "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000", /* 67 bytes */
        "sleep 60001",
        "sleep soon",
        "connect 1 2 3",
    };
    // A good line before and after the bad ones shows that skipping disturbs neither side. It also
    // makes the first bad line number 2.
    std::string text = "net 0 1 10.0.0.1 1 10.0.0.2 2 0\n";
    for (const char *line : bad_lines)
        text += std::string(line) + "\n";
    text += std::string(5000, 'x') + "\n"; /* over the line bound */
    text += "listen 0 1 10.0.0.1 80\n";
    replay(text);

    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(2));
    std::vector<captured> got = finish();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, ETW_EVENT_NETWORK);
    EXPECT_EQ(got[1].type, ETW_EVENT_LISTEN) << "the line after the bad ones still plays";
    const unsigned count = sizeof bad_lines / sizeof bad_lines[0];
    for (unsigned i = 0; i < count; i++)
        EXPECT_TRUE(log_has("line " + std::to_string(i + 2) + " malformed")) << bad_lines[i];
    EXPECT_TRUE(log_has("line " + std::to_string(count + 2) + " longer than 4096"));
}

TEST_F(EtwReplay, FollowPlaysAppendedLinesOnceComplete)
{
    configure(1);
    replay("net 0 1 10.0.0.1 1 10.0.0.2 2 0\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(1));

    // One append carries a complete line and the beginning of another. Only the listen line may be
    // delivered now, giving two events.
    home_.append("var/cache/replay.txt", "listen 0 1 10.0.0.1 80\nnet 1 1 10.0.0.1 1 10.0.0.2 2 2");
    ASSERT_TRUE(wait_events(2));
    /* The last line has no newline yet: a writer may be in mid-line. */
    home_.append("var/cache/replay.txt", "0\n");
    ASSERT_TRUE(wait_events(3));
    std::vector<captured> got = finish();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].type, ETW_EVENT_LISTEN);
    // Playing the unfinished line would have delivered status 2 instead of 20.
    EXPECT_EQ(got[2].record().connect_status, 20u) << "the completed line, not its first half";
}

TEST_F(EtwReplay, MissingReplayFile)
{
    // SetUp configured no following, so a missing file leaves nothing to wait for.
    home_.remove("var/cache/replay.txt");
    EXPECT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), -1) << "nothing to play without follow";
    EXPECT_TRUE(log_has("missing"));

    configure(1);
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0) << "a follower waits for the file";
    replay("listen 0 1 10.0.0.1 80\n");
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(finish().size(), 1u);
}

TEST_F(EtwReplay, BadSettingsFailTheRegistration)
{
    // The file exists, so the refusals below come from the settings and not from a missing replay.
    replay("listen 0 1 10.0.0.1 80\n");
    configure(0, "bogus");
    EXPECT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), -1);
    EXPECT_TRUE(log_has("\"bogus\" is not available"));

    home_.write("config/etw.ini", "[capture]\nfollow = yes\n");
    EXPECT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), -1);
    EXPECT_TRUE(log_has("follow = yes"));
}

TEST_F(EtwReplay, UnregisterReturnsOnlyAfterTheCallbackStopped)
{
    configure(1);
    std::string text;
    // With a 20 ms delay per callback, 50 events take about a second, so the play is still under
    // way when the test unregisters after the second.
    for (int i = 0; i < 50; i++)
        text += "net 0 1 10.0.0.1 1 10.0.0.2 2 " + std::to_string(i) + "\n";
    replay(text);
    g_seen.delay = 20ms;
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(2));

    EXPECT_EQ(set_cb_(ETW_EVENT_MASK, nullptr), 0);
    // Set only after unregistering has returned, so any callback that starts from here on is
    // counted as late.
    g_seen.stopped = true;
    EXPECT_EQ(g_seen.running.load(), 0) << "a callback was still running";
    size_t seen = events().size();
    // Five times the callback delay, which gives a stray callback time to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events().size(), seen);
    EXPECT_EQ(g_seen.calls_after_stop.load(), 0);
}

TEST_F(EtwReplay, UnregisterCutsASleepShort)
{
    replay("listen 0 1 10.0.0.1 80\nsleep 60000\nlisten 0 1 10.0.0.1 81\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(1));
    // Unregistering runs on another thread so that the test can put a bound on it.
    auto done = std::async(std::launch::async, [&] { return set_cb_(ETW_EVENT_MASK, nullptr); });
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    // The listen line behind the sleep must not play once the sleep is cut short.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(EtwReplay, UnregisterFromInsideTheCallback)
{
    configure(1);
    replay("listen 0 1 10.0.0.1 80\nlisten 0 1 10.0.0.1 81\nlisten 0 1 10.0.0.1 82\n");
    // 99 is neither success nor the -1 of a failure, so a final 0 proves that the hook ran and its
    // call succeeded.
    std::atomic<int> result{99};
    g_seen.hook = [&](size_t index) {
        if (index == 1)
            result = set_cb_(ETW_EVENT_MASK, nullptr);
    };
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(2));
    /* The outside unregister joins the capture thread, so it has ended. */
    std::vector<captured> got = finish();
    EXPECT_EQ(result.load(), 0);
    // The hook unregisters during the second event, so the third line is never delivered.
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(EtwReplay, RegisteringAgainPlaysFromTheStart)
{
    replay("listen 0 1 10.0.0.1 80\nlisten 0 1 10.0.0.1 81\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    ASSERT_TRUE(wait_events(2));
    // Registers over a live registration, without unregistering first; the new callback gets both
    // lines again, as events 2 and 3.
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_two), 0);
    ASSERT_TRUE(wait_events(4));
    ASSERT_EQ(finish().size(), 4u);

    /* From inside the callback: the play restarts with the new callback. */
    g_seen.hook = [&](size_t index) {
        // Events 0 to 3 came from the two plays above, so index 4 is the first event of the third.
        // Indexes only grow, so the hook registers just once and the play does not restart
        // forever.
        if (index == 4)
            set_cb_(ETW_EVENT_MASK, callback_one);
    };
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_two), 0);
    ASSERT_TRUE(wait_events(7));
    std::vector<captured> got = finish();
    ASSERT_EQ(got.size(), 7u);
    // Event 4 is port 80 seen by callback two. The restart cuts off that play's port 81, and
    // callback one then gets 80 and 81 as events 5 and 6.
    const int which[] = {1, 1, 2, 2, 2, 1, 1};
    const int port[] = {80, 81, 80, 81, 80, 80, 81};
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].which, which[i]) << i;
        EXPECT_EQ(got[i].record().sport, htons(port[i])) << i;
    }
}

/* What the host's readiness reads: 1 while a capture runs, -1 after a
 * refused registration, -2 after a null one (the caller wants no capture:
 * its worker ended). */
TEST_F(EtwReplay, CaptureRunsSaysRunningRefusedOrWithdrawn)
{
    auto capture_runs = (int32_t(*)(void))dlsym(etw_module(home_), "etw_capture_runs");
    ASSERT_NE(capture_runs, nullptr);
    /* 1 from the moment the capture thread runs its source. */
    auto runs_soon = [&] {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (capture_runs() != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return capture_runs();
    };
    configure(1);
    replay("listen 0 1 10.0.0.1 80\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    EXPECT_EQ(runs_soon(), 1);
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, nullptr), 0);
    EXPECT_EQ(capture_runs(), -2);

    configure(1, "ebpff");
    EXPECT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), -1);
    EXPECT_EQ(capture_runs(), -1);
    configure(1);
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, callback_one), 0);
    EXPECT_EQ(runs_soon(), 1) << "a registration that runs forgets the refusal";
}

} // namespace
