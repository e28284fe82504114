/*
 * The capture callback: the default filter with the counters each outcome
 * raises, the translation into net_event_records, the manager address read
 * once from server.ini, and enabling capture through the ETW module.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "src/clt_net_test.h"
#include "src/etw_event_impl_test.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"

namespace {

uint32_t ip(const char *dotted) { return inet_addr(dotted); }

// Takes ports in host order and stores them in network order. Direction 0 is an outbound
// connection and 1 an accepted one, as the counters in the filter table show. Clearing the whole
// record first leaves connect_status, carry and the padding zero unless a test sets them.
etw_record net(uint32_t direction, uint32_t pid, const char *saddr, uint16_t sport,
               const char *daddr, uint16_t dport)
{
    etw_record r;
    memset(&r, 0, sizeof r);
    r.direction = direction;
    r.pid = pid;
    r.saddr = ip(saddr);
    r.sport = htons(sport);
    r.daddr = ip(daddr);
    r.dport = htons(dport);
    return r;
}

// The type goes into the direction field, and the local address and port into the source fields.
// daddr and dport stay zero.
etw_record listen_on(uint32_t type, uint32_t pid, const char *laddr, uint16_t lport)
{
    etw_record r;
    memset(&r, 0, sizeof r);
    r.direction = type;
    r.pid = pid;
    r.saddr = ip(laddr);
    r.sport = htons(lport);
    return r;
}

// Outlives each test, so SetUp has to empty it. It is read without a lock, after drain_all has run
// the handler.
std::vector<net_event_record> g_dispatched;
// Stores a copy, so an entry does not depend on the ring slot after the handler returns.
void keep_record(net_event_record *r, handler_node *) { g_dispatched.push_back(*r); }

/* A ring and a registry with one recording handler, the manager at
 * 10.1.2.3, and an empty filter state. */
class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
        // The manager address, once read, is kept for good. Without this reset a test would go on
        // with the state an earlier test left behind.
        reset_default_filter_for_test();
        g_dispatched.clear();
        ASSERT_EQ(create_event_ring(), 0);
        ASSERT_EQ(init_handler_registry(), 0);
        ASSERT_EQ(register_network_event_handler(keep_record, "keep"), 0u);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order. GoogleTest also runs this when an ASSERT in SetUp failed.
        release_handler_registry();
        release_event_ring();
        reset_default_filter_for_test();
    }
    /* Drains what the callback queued. */
    void drain_all()
    {
        // Equal counts mean an empty ring. A failing drain returns from this helper, so the loop
        // cannot spin on an error.
        while (g_event_ring->write_count.load() != g_event_ring->read_count.load())
            ASSERT_EQ(drain_event_ring(), 0);
    }
    TestHome home;
};

// One row: the event handed to the callback, the expected return value (0 queued, -1 not queued)
// and the exact change of the counters.
struct FilterCase {
    const char *what;
    int32_t event_type;
    etw_record record;
    int32_t result;
    Counts raised;
};

TEST_F(CaptureTest, DefaultFilterTable)
{
    const uint32_t self = GetCurrentProcessId();
    // A filtered event raises default_filter alone; a queued one raises its own kind's counter and
    // total_cap. Events of an unknown direction or type are refused without being counted.
    const Counts dropped{1, 0, 0, 0, 0}, outbound{0, 1, 0, 0, 1}, inbound{0, 0, 1, 0, 1},
        listened{0, 0, 0, 1, 1}, nothing{0, 0, 0, 0, 0};
    const FilterCase cases[] = {
        {"outbound to a LAN peer", 2, net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 443), 0, outbound},
        {"accepted from a LAN peer", 2, net(1, 100, "192.168.1.5", 22, "192.168.1.9", 50000), 0, inbound},
        {"to 127.0.0.2 is not loopback", 2, net(0, 100, "192.168.1.5", 50000, "127.0.0.2", 80), 0, outbound},
        {"to 127.0.0.1", 2, net(0, 100, "192.168.1.5", 50000, "127.0.0.1", 80), -1, dropped},
        {"from 127.0.0.1", 2, net(1, 100, "127.0.0.1", 80, "192.168.1.9", 50000), -1, dropped},
        {"to 255.255.255.255", 2, net(0, 100, "192.168.1.5", 50000, "255.255.255.255", 80), -1, dropped},
        {"from 255.255.255.255", 2, net(0, 100, "255.255.255.255", 50000, "192.168.1.9", 80), -1, dropped},
        {"to 0.0.0.0", 2, net(0, 100, "192.168.1.5", 50000, "0.0.0.0", 80), -1, dropped},
        {"from 0.0.0.0", 2, net(0, 100, "0.0.0.0", 50000, "192.168.1.9", 80), -1, dropped},
        {"to the manager", 2, net(0, 100, "192.168.1.5", 50000, "10.1.2.3", 443), -1, dropped},
        {"from the manager", 2, net(1, 100, "10.1.2.3", 50000, "192.168.1.9", 443), -1, dropped},
        {"next to the manager", 2, net(0, 100, "192.168.1.5", 50000, "10.1.2.4", 443), 0, outbound},
        {"source port 0", 2, net(0, 100, "192.168.1.5", 0, "192.168.1.9", 443), -1, dropped},
        {"destination port 0", 2, net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 0), -1, dropped},
        {"own process", 2, net(0, self, "192.168.1.5", 50000, "192.168.1.9", 443), -1, dropped},
        {"direction 2", 2, net(2, 100, "192.168.1.5", 50000, "192.168.1.9", 443), -1, nothing},
        {"direction 2 default event", 2, net(2, 100, "192.168.1.5", 50000, "127.0.0.1", 443), -1, dropped},
        {"listen on 127.0.0.1", 6, listen_on(0, 100, "127.0.0.1", 8080), -1, dropped},
        {"listen on 0.0.0.0", 6, listen_on(0, 100, "0.0.0.0", 8080), 0, listened},
        {"listen on the manager, own pid, port 0", 6, listen_on(3, self, "10.1.2.3", 0), 0, listened},
        {"other event type", 3, net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 443), -1, nothing},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(c.what);
        Counts before = Counts::now();
        // The callback takes a pointer to a mutable record, while the table is const.
        etw_record record = c.record;
        EXPECT_EQ(capture_callback(c.event_type, &record), c.result);
        EXPECT_EQ(Counts::now() - before, c.raised);
    }
    drain_all();
    // Three outbound rows, one accepted and two listen rows return 0, which makes six.
    EXPECT_EQ(g_dispatched.size(), 6u) << "exactly the queued events reach the handlers";
}

TEST_F(CaptureTest, TranslatesIntoZeroFilledRecords)
{
    etw_record in = net(1, 4321, "192.168.1.5", 22, "192.168.1.9", 50000);
    in.connect_status = 7;
    memcpy(in.carry, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // Non-zero padding in the input makes the byte comparison below fail if the callback copies
    // the record wholesale.
    in.pad14 = in.pad22 = 0xFFFF; /* never carried over */
    ASSERT_EQ(capture_callback(2, &in), 0);
    etw_record lis = listen_on(5, 99, "192.168.1.5", 8080);
    lis.daddr = ip("1.2.3.4"); /* past the 16 bytes a listen event uses */
    lis.connect_status = 9;
    ASSERT_EQ(capture_callback(6, &lis), 0);
    drain_all();
    ASSERT_EQ(g_dispatched.size(), 2u);

    // Cleared as a whole, padding included, because memcmp looks at every byte.
    net_event_record want;
    memset(&want, 0, sizeof want);
    want.kind = 2;
    want.type = 1;
    want.pid = 4321;
    want.connect_status = 7;
    memcpy(want.carry, in.carry, 8);
    // Addresses and ports are expected unchanged, still in network byte order.
    want.saddr = in.saddr;
    want.sport = in.sport;
    want.daddr = in.daddr;
    want.dport = in.dport;
    EXPECT_EQ(memcmp(&g_dispatched[0], &want, sizeof want), 0);

    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&g_dispatched[1]);
    EXPECT_EQ(g_dispatched[1].kind, 6u);
    EXPECT_EQ(g_dispatched[1].type, 5u);
    EXPECT_EQ(g_dispatched[1].pid, 99u);
    EXPECT_EQ(g_dispatched[1].laddr, lis.saddr);
    EXPECT_EQ(g_dispatched[1].lport, lis.sport);
    // A listen record must be zero here and from byte 22 to 39, although the input carried a
    // destination address and a status of 9.
    for (size_t i = 12; i < 16; i++)
        EXPECT_EQ(bytes[i], 0) << i;
    for (size_t i = 22; i < 40; i++)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST_F(CaptureTest, DebugLinesShowEachQueuedRecord)
{
    LogCapture log;
    etw_record in = net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 443);
    in.connect_status = 3;
    ASSERT_EQ(capture_callback(2, &in), 0);
    etw_record lis = listen_on(0, 100, "0.0.0.0", 8080);
    ASSERT_EQ(capture_callback(6, &lis), 0);
    char network[256], listen[128];
    snprintf(network, sizeof network,
             "==network\ntype: 0\nsaddr: %u\nsport: %u\ndaddr: %u\ndport: %u\npid: 100\n"
             "connect_status: 3",
             in.saddr, in.sport, in.daddr, in.dport);
    // Ports are printed as stored, without conversion: 8080 is 0x1F90, which a little-endian
    // machine prints as 36895.
    snprintf(listen, sizeof listen, "==listen\ntype: 0\nladdr: 0\nlport: %u\npid: 100", lis.sport);
    EXPECT_EQ(log.count(network, LOG_DEBUG), 1);
    EXPECT_EQ(log.count(listen, LOG_DEBUG), 1);
    drain_all();
}

/* Without a manager address every network event is dropped (listen events
 * are not affected); the first one after server.ini appears fills the
 * filter state, once. */
TEST_F(CaptureTest, ManagerAddressIsReadUntilItIsKnownThenKept)
{
    home.remove("config/server.ini");
    LogCapture log;
    etw_record ok = net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 443);
    etw_record lis = listen_on(0, 100, "0.0.0.0", 8080);
    // The second round shows that a failed read is not remembered as an answer: the event is
    // dropped and counted again.
    for (int i = 0; i < 2; i++) {
        Counts before = Counts::now();
        EXPECT_EQ(capture_callback(2, &ok), -1);
        EXPECT_EQ((Counts::now() - before), (Counts{1, 0, 0, 0, 0}));
    }
    EXPECT_EQ(capture_callback(6, &lis), 0);

    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    EXPECT_EQ(capture_callback(2, &ok), 0);
    EXPECT_EQ(capture_callback(2, &ok), 0);
    uint32_t mgr = ip("10.1.2.3");
    EXPECT_EQ(mgr, 0x0302010Au) << "the four bytes 10, 1, 2, 3 in memory";
    std::string filled = "mgr ip: " + std::to_string(mgr) + ", pid: " +
                         std::to_string(GetCurrentProcessId());
    // Two events passed since the file appeared, yet the state was filled and logged once.
    EXPECT_EQ(log.count(filled, LOG_INFO), 1);

    /* A changed file is not read again: the state is kept. */
    home.write("config/server.ini", "[config]\naddr = 192.168.1.9\n");
    // The new address is this event's destination, so reading the file again would drop the event
    // and return -1.
    EXPECT_EQ(capture_callback(2, &ok), 0);
    drain_all();
}

/* A full ring: the callback counts the event in total_cap, then loses it. */
TEST_F(CaptureTest, FullRingDropsAfterCounting)
{
    // With nothing read yet, a write count of 1024 makes the ring look full without pushing any
    // records.
    g_event_ring->write_count.store(1024);
    etw_record ok = net(0, 100, "192.168.1.5", 50000, "192.168.1.9", 443);
    Counts before = Counts::now();
    uint64_t full = g_stats.ring_full.load();
    EXPECT_EQ(capture_callback(2, &ok), -1);
    EXPECT_EQ(Counts::now() - before, (Counts{0, 1, 0, 0, 1}));
    EXPECT_EQ(g_stats.ring_full.load(), full + 1);
    // Makes the ring empty again, since no slot behind the faked count was ever written.
    g_event_ring->write_count.store(0);
}

} // namespace
