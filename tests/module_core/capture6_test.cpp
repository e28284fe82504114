/*
 * The IPv6 capture side: the RFC 5952 text of an address, the IPv6
 * default filter with the counters each outcome raises, the translation
 * into net_event_record6s, and the IPv6 ring beside the IPv4 one: same
 * bound and loss counting, a wait on the IPv4 ring's event that ends for
 * IPv6 records too, and records that reach the module's router only.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "src/clt_net_test.h"
#include "src/common6.h"
#include "src/dns_query6.h"
#include "src/etw_event6_test.h"
#include "src/etw_event_impl_test.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"

namespace {

ipv6_addr ip6(const char *text)
{
    ipv6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    return a;
}

etw_record6 net6(uint32_t direction, uint32_t pid, const char *saddr, uint16_t sport,
                 const char *daddr, uint16_t dport)
{
    etw_record6 r;
    memset(&r, 0, sizeof r);
    r.direction = direction;
    r.pid = pid;
    memcpy(r.saddr, ip6(saddr).b, 16);
    r.sport = htons(sport);
    memcpy(r.daddr, ip6(daddr).b, 16);
    r.dport = htons(dport);
    return r;
}

etw_record6 listen6(uint32_t type, uint32_t pid, const char *laddr, uint16_t lport)
{
    etw_record6 r;
    memset(&r, 0, sizeof r);
    r.direction = type;
    r.pid = pid;
    memcpy(r.saddr, ip6(laddr).b, 16);
    r.sport = htons(lport);
    return r;
}

std::string text6(const char *in)
{
    char out[IPV6_TEXT_SIZE];
    memset(out, 'x', sizeof out);
    size_t n = format_ipv6(ip6(in).b, out);
    EXPECT_EQ(n, strlen(out));
    return out;
}

TEST(Ipv6Text, IsTheRecommendedForm)
{
    const struct {
        const char *in, *want;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"}, /* first of equal runs */
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},                     /* the longer run */
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                 /* one zero field stays */
        {"fd00:00a0:0b00:c000::", "fd00:a0:b00:c000::"},
        {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::102:304", "::102:304"}, /* not IPv4-mapped: hexadecimal */
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text6(c.in), c.want) << c.in;
    /* The longest text fits the size named for it. */
    EXPECT_EQ(strlen("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") + 1 <= IPV6_TEXT_SIZE, true);
    EXPECT_EQ(text6("::ffff:255.255.255.255"), "::ffff:255.255.255.255");
}

std::vector<net_event_record6> g_routed;
void keep_routed(const net_event_record6 *r) { g_routed.push_back(*r); }
int g_handler_calls = 0;
void count_handler(net_event_record *, handler_node *) { g_handler_calls++; }

/* Both rings, a registry with one counting handler, the router replaced by
 * a recorder, the manager at fd00::99, and empty filter states. */
class Capture6Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("config/server.ini", "[config]\naddr = fd00::99\n");
        reset_default_filter6_for_test();
        g_routed.clear();
        g_handler_calls = 0;
        g_router6 = keep_routed;
        ASSERT_EQ(create_event_ring(), 0);
        ASSERT_EQ(create_event_ring6(), 0);
        ASSERT_EQ(init_handler_registry(), 0);
        ASSERT_EQ(register_network_event_handler(count_handler, "count"), 0u);
    }
    void TearDown() override
    {
        release_handler_registry();
        release_event_ring6();
        release_event_ring();
        g_router6 = handle_event6;
        g_dispatched6.store(nullptr);
        reset_default_filter6_for_test();
    }
    void drain_all()
    {
        while (g_event_ring6->write_count.load() != g_event_ring6->read_count.load())
            ASSERT_EQ(drain_event_ring6(), 0);
    }
    TestHome home;
};

struct FilterCase {
    const char *what;
    int32_t event_type;
    etw_record6 record;
    int32_t result;
    Counts raised;
};

TEST_F(Capture6Test, DefaultFilterTable)
{
    const uint32_t self = GetCurrentProcessId();
    const Counts dropped{1, 0, 0, 0, 0}, outbound{0, 1, 0, 0, 1}, inbound{0, 0, 1, 0, 1},
        listened{0, 0, 0, 1, 1}, nothing{0, 0, 0, 0, 0};
    const FilterCase cases[] = {
        {"outbound to a ULA peer", 2, net6(0, 100, "fd00::5", 50000, "fd00::9", 443), 0, outbound},
        {"accepted from a ULA peer", 2, net6(1, 100, "fd00::5", 22, "fd00::9", 50000), 0, inbound},
        {"to ::2 is not loopback", 2, net6(0, 100, "fd00::5", 50000, "::2", 80), 0, outbound},
        {"to ::1", 2, net6(0, 100, "fd00::5", 50000, "::1", 80), -1, dropped},
        {"from ::1", 2, net6(1, 100, "::1", 80, "fd00::9", 50000), -1, dropped},
        {"to ::", 2, net6(0, 100, "fd00::5", 50000, "::", 80), -1, dropped},
        {"from ::", 2, net6(0, 100, "::", 50000, "fd00::9", 80), -1, dropped},
        {"to the manager", 2, net6(0, 100, "fd00::5", 50000, "fd00::99", 443), -1, dropped},
        {"from the manager", 2, net6(1, 100, "fd00::99", 50000, "fd00::9", 443), -1, dropped},
        {"next to the manager", 2, net6(0, 100, "fd00::5", 50000, "fd00::98", 443), 0, outbound},
        {"source port 0", 2, net6(0, 100, "fd00::5", 0, "fd00::9", 443), -1, dropped},
        {"destination port 0", 2, net6(0, 100, "fd00::5", 50000, "fd00::9", 0), -1, dropped},
        {"own process", 2, net6(0, self, "fd00::5", 50000, "fd00::9", 443), -1, dropped},
        {"direction 2", 2, net6(2, 100, "fd00::5", 50000, "fd00::9", 443), -1, nothing},
        {"direction 2 default event", 2, net6(2, 100, "fd00::5", 50000, "::1", 443), -1, dropped},
        {"listen on ::1", 6, listen6(0, 100, "::1", 8080), -1, dropped},
        {"listen on ::", 6, listen6(0, 100, "::", 8080), 0, listened},
        {"listen on the manager, own pid, port 0", 6, listen6(3, self, "fd00::99", 0), 0, listened},
        {"other event type", 3, net6(0, 100, "fd00::5", 50000, "fd00::9", 443), -1, nothing},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.what);
        Counts before = Counts::now();
        etw_record6 record = c.record;
        EXPECT_EQ(capture_callback6(c.event_type, &record), c.result);
        EXPECT_EQ(Counts::now() - before, c.raised);
    }
    drain_all();
    EXPECT_EQ(g_routed.size(), 6u) << "exactly the queued events reach the router";
    EXPECT_EQ(g_handler_calls, 0) << "and no other handler";
}

/* The manager's address in server.ini, as the IPv6 filter takes it. */
TEST_F(Capture6Test, ManagerAddressForms)
{
    const struct {
        const char *addr;
        bool drops_fd00_99;
    } cases[] = {
        {"fd00::99", true},
        {"[fd00::99]", true},
        {"FD00:0::0099", true},
        {"10.1.2.3", false},      /* an IPv4 manager: no IPv6 address to drop */
        {"mgr.invalid", false},   /* a host name: resolved to IPv4 only */
        {"[fd00::99", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        reset_default_filter6_for_test();
        home.write("config/server.ini", std::string("[config]\naddr = ") + c.addr + "\n");
        etw_record6 to_mgr = net6(0, 100, "fd00::5", 50000, "fd00::99", 443);
        EXPECT_EQ(capture_callback6(2, &to_mgr), c.drops_fd00_99 ? -1 : 0);
    }
    drain_all();
}

/* Without server.ini every IPv6 network event is dropped, listen events
 * are not; the first one after it appears fills the state, once. */
TEST_F(Capture6Test, ManagerAddressIsReadUntilItIsKnownThenKept)
{
    home.remove("config/server.ini");
    LogCapture log;
    etw_record6 ok = net6(0, 100, "fd00::5", 50000, "fd00::9", 443);
    etw_record6 lis = listen6(0, 100, "::", 8080);
    for (int i = 0; i < 2; i++) {
        Counts before = Counts::now();
        EXPECT_EQ(capture_callback6(2, &ok), -1);
        EXPECT_EQ((Counts::now() - before), (Counts{1, 0, 0, 0, 0}));
    }
    EXPECT_EQ(capture_callback6(6, &lis), 0);
    home.write("config/server.ini", "[config]\naddr = fd00::99\n");
    EXPECT_EQ(capture_callback6(2, &ok), 0);
    EXPECT_EQ(capture_callback6(2, &ok), 0);
    EXPECT_EQ(log.count("mgr ip6: fd00::99, pid: " + std::to_string(GetCurrentProcessId()),
                        LOG_INFO),
              1);
    drain_all();
}

TEST_F(Capture6Test, TranslatesIntoZeroFilledRecords)
{
    etw_record6 in = net6(1, 4321, "fd00::5", 22, "2001:db8::9", 50000);
    in.connect_status = 7;
    memcpy(in.carry, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    in.pad26 = in.pad46 = 0xFFFF; /* never carried over */
    ASSERT_EQ(capture_callback6(2, &in), 0);
    etw_record6 lis = listen6(5, 99, "fd00::5", 8080);
    memcpy(lis.daddr, ip6("fd00::1").b, 16); /* a listen event has no peer */
    lis.connect_status = 9;
    ASSERT_EQ(capture_callback6(6, &lis), 0);
    drain_all();
    ASSERT_EQ(g_routed.size(), 2u);

    net_event_record6 want;
    memset(&want, 0, sizeof want);
    want.kind = 2;
    want.type = 1;
    want.pid = 4321;
    want.connect_status = 7;
    memcpy(want.carry, in.carry, 8);
    memcpy(want.saddr, in.saddr, 16);
    want.sport = in.sport;
    memcpy(want.daddr, in.daddr, 16);
    want.dport = in.dport;
    EXPECT_EQ(memcmp(&g_routed[0], &want, sizeof want), 0);

    memset(&want, 0, sizeof want);
    want.kind = 6;
    want.type = 5;
    want.pid = 99;
    memcpy(want.saddr, lis.saddr, 16);
    want.sport = lis.sport;
    EXPECT_EQ(memcmp(&g_routed[1], &want, sizeof want), 0);
}

TEST_F(Capture6Test, DebugLinesShowEachQueuedRecordWithItsText)
{
    LogCapture log;
    etw_record6 in = net6(0, 100, "fd00::5", 50000, "fd00::9", 443);
    in.connect_status = 3;
    ASSERT_EQ(capture_callback6(2, &in), 0);
    etw_record6 lis = listen6(0, 100, "::", 8080);
    ASSERT_EQ(capture_callback6(6, &lis), 0);
    char network[256], listen[128];
    snprintf(network, sizeof network,
             "==network6\ntype: 0\nsaddr: fd00::5\nsport: %u\ndaddr: fd00::9\ndport: %u\n"
             "pid: 100\nconnect_status: 3",
             in.sport, in.dport);
    snprintf(listen, sizeof listen, "==listen6\ntype: 0\nladdr: ::\nlport: %u\npid: 100",
             lis.sport);
    EXPECT_EQ(log.count(network, LOG_DEBUG), 1);
    EXPECT_EQ(log.count(listen, LOG_DEBUG), 1);
    drain_all();
}

/* The IPv6 ring holds 1024 records, as the IPv4 one, and counts what a full
 * ring refuses in ring_full, logged by the worker's drain. */
TEST_F(Capture6Test, RingHolds1024AndCountsTheOverflow)
{
    EXPECT_EQ(g_event_ring6->capacity, 1024u);
    EXPECT_EQ(g_event_ring6->record_size, 64);
    EXPECT_EQ(g_event_ring6->ready_event, g_event_ring->ready_event);
    net_event_record6 r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(event_ring6_room(), 1024u);
    for (uint32_t i = 0; i < 1024; i++) {
        r.pid = i;
        ASSERT_EQ(push_event6(&r), 0) << i;
    }
    EXPECT_EQ(event_ring6_room(), 0u) << "what the capture module waits on";
    uint64_t full = g_stats.ring_full.load();
    SetLastError(0);
    EXPECT_EQ(push_event6(&r), -1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUSY) << "refused for room, not filtered";
    EXPECT_EQ(g_stats.ring_full.load(), full + 1);

    LogCapture log;
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(log.count("proc ring buffer full", LOG_ERROR), 1);
    EXPECT_EQ(event_ring6_room(), 1u);
    EXPECT_EQ(push_event6(&r), 0) << "one drained, one more fits";
    drain_all();
    ASSERT_EQ(g_routed.size(), 1025u);
    for (uint32_t i = 0; i < 1024; i++)
        ASSERT_EQ(g_routed[i].pid, i) << "in push order";
}

/* Across the counters' wrap the slot and the full test stay right. */
TEST_F(Capture6Test, RingWorksAcrossTheCountersWrap)
{
    set_event_ring6_counts_for_test(0xFFFFFFFFu - 2);
    net_event_record6 r;
    memset(&r, 0, sizeof r);
    for (uint32_t i = 0; i < 1024; i++) {
        r.pid = i;
        ASSERT_EQ(push_event6(&r), 0) << i;
    }
    EXPECT_EQ(push_event6(&r), -1);
    drain_all();
    ASSERT_EQ(g_routed.size(), 1024u);
    EXPECT_EQ(g_routed[1023].pid, 1023u);
}

/* One IPv6 record per drain, and a drain that leaves records behind signals
 * the event the worker waits on, so its next wait ends at once. */
TEST_F(Capture6Test, ADrainThatLeavesRecordsSignalsTheWorkersEvent)
{
    net_event_record6 r;
    memset(&r, 0, sizeof r);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(push_event6(&r), 0);
    /* The pushes' signal, taken as the worker's wait would take it. */
    ASSERT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(g_routed.size(), 1u);
    EXPECT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(g_routed.size(), 3u);
    EXPECT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_TIMEOUT)
        << "the last one leaves nothing behind";
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(g_routed.size(), 3u) << "an empty IPv6 ring is no wait";
}

/* A record pushed after the drain last looked at the counters, whose
 * signal a wait has already taken, is still announced by the drain that
 * takes the record before it. */
TEST_F(Capture6Test, ARecordWhoseSignalWasTakenIsAnnouncedAgain)
{
    net_event_record6 r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(push_event6(&r), 0);
    ASSERT_EQ(push_event6(&r), 0);
    ASSERT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(drain_event_ring6(), 0); /* sees both, takes one, signals */
    ASSERT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(push_event6(&r), 0);
    /* Its signal, taken by the IPv4 drain's wait. */
    ASSERT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(WaitForSingleObject(g_event_ring->ready_event, 0), (DWORD)WAIT_OBJECT_0)
        << "the third record would wait out the worker's 5 s";
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(g_routed.size(), 3u);
}

/* The IPv4 drain's wait ends for an IPv6 record pushed while it waits. */
TEST_F(Capture6Test, AnIPv6PushWakesTheWorkersWait)
{
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        net_event_record6 r;
        memset(&r, 0, sizeof r);
        push_event6(&r);
    });
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(drain_event_ring(), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    producer.join();
    EXPECT_LT(waited, std::chrono::milliseconds(4900)) << "woken, not timed out";
    ASSERT_EQ(drain_event_ring6(), 0);
    EXPECT_EQ(g_routed.size(), 1u);
    EXPECT_EQ(g_handler_calls, 0);
}

} // namespace

/* What the capture module's etw_dispatched6 and the router saw, in the
 * order they saw it: "d PID CARRY0" for the hook, "r PID" for the router. */
std::vector<std::string> g_seen;
void seen_dispatched(uint32_t pid, const uint8_t *carry)
{
    g_seen.push_back("d " + std::to_string(pid) + " " + std::to_string(carry[0]));
}
void seen_routed(const net_event_record6 *r) { g_seen.push_back("r " + std::to_string(r->pid)); }

/* The capture module hears of each IPv6 record once, with its pid and
 * carried bytes, right before the router gets it, in ring order; a module
 * without the hook leaves the routing as it was. */
TEST_F(Capture6Test, TheCaptureModuleHearsOfEachRecordJustBeforeTheRouter)
{
    struct {
        uint32_t kind, pid;
        uint8_t carry0;
    } records[] = {{NET_EVENT_KIND_NETWORK, 101, 7}, {NET_EVENT_KIND_LISTEN, 102, 0}, {NET_EVENT_KIND_NETWORK, 101, 9}};
    for (bool hooked : {true, false}) {
        SCOPED_TRACE(hooked ? "with the hook" : "without it");
        g_seen.clear();
        g_router6 = seen_routed;
        g_dispatched6.store(hooked ? seen_dispatched : nullptr);
        for (const auto &c : records) {
            net_event_record6 r;
            memset(&r, 0, sizeof r);
            r.kind = c.kind;
            r.pid = c.pid;
            r.carry[0] = c.carry0;
            ASSERT_EQ(push_event6(&r), 0);
        }
        drain_all();
        std::vector<std::string> want = {"d 101 7", "r 101", "d 102 0", "r 102", "d 101 9", "r 101"};
        if (!hooked)
            want = {"r 101", "r 102", "r 101"};
        EXPECT_EQ(g_seen, want);
    }
}
