/*
 * fuzz_capture.cpp - the module's capture callback (src/etw_event_impl.cpp)
 * with arbitrary records, a ring and a handler registry in place, as the
 * worker sets them up: each record queued is drained and dispatched to a
 * handler registered here.
 *
 * An input is a run of records, each a control byte and then its bytes.
 * The control byte's low two bits choose the event type (0 and 1: a
 * network event, 2: a listen event, 3: any type, from four further bytes);
 * bit 5 first moves the counters of an empty ring to the four bytes that
 * follow (so the counters wrap around within an input); bit 6 offers the
 * record until the ring is full and once more (in the first record that
 * asks, so that an input costs at most one ring's worth of records); bit
 * 7 leaves it in the
 * ring until the next record without it, or the end of the input.  A
 * drain takes and checks at most kDrainChecked records; what a flood left
 * beyond them is discarded with the ring, as a worker's tear-down does,
 * and a new ring takes its place (draining a thousand records an input
 * would cost more than everything else the target does).  Each record is
 * handed over in a heap block of exactly the bytes its type uses (36 for a
 * network event, 16 for a listen event, none for any other type), so a
 * read past them is caught.
 *
 * Beside the sanitizers' checks, each outcome is compared with the default
 * filter's rules and the translation into the ring's record: the result,
 * the counters it raises, and every byte the handler receives, in order.
 * The manager is 10.1.2.3 (config/server.ini of a scratch installation).
 */
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <string>

#include "src/etw_event_impl_test.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kNetworkBytes = sizeof(etw_record), kListenBytes = 16;
constexpr int kDrainChecked = 64;

uint32_t g_mgr_ip, g_own_pid, g_loopback, g_broadcast;

/* What the handler is to receive next, oldest first. */
std::deque<net_event_record> g_expected;

void check_dispatched(net_event_record *record, handler_node *)
{
    FUZZ_CHECK(!g_expected.empty());
    FUZZ_CHECK(memcmp(record, &g_expected.front(), sizeof *record) == 0);
    g_expected.pop_front();
}

bool default_address(uint32_t a)
{
    return a == g_loopback || a == g_broadcast || a == g_mgr_ip || a == 0;
}

struct counts {
    uint64_t default_filter, tcp_cnt, tcp_act, tcp_lis, total, ring_full;
    static counts now()
    {
        return {g_stats.default_filter.load(), g_stats.tcp_cnt_cap.load(), g_stats.tcp_act_cap.load(),
                g_stats.tcp_lis_cap.load(), g_stats.total_cap.load(), g_stats.ring_full.load()};
    }
    bool operator==(const counts &) const = default;
};

/* What the rules make of one record: the result expected when the ring has
 * room, the counters raised, and the record queued. */
struct outcome {
    bool queued = false;
    counts raised{};
    net_event_record record{};
};

outcome expected_outcome(int32_t type, const etw_record &in)
{
    outcome o;
    if (type == ETW_EVENT_NETWORK) {
        if (default_address(in.saddr) || default_address(in.daddr) || in.pid == g_own_pid ||
            in.sport == 0 || in.dport == 0) {
            o.raised.default_filter = 1;
            return o;
        }
        if (in.direction > 1)
            return o;
        (in.direction == 0 ? o.raised.tcp_cnt : o.raised.tcp_act) = 1;
        o.record.kind = NET_EVENT_KIND_NETWORK;
        o.record.connect_status = in.connect_status;
        memcpy(o.record.carry, in.carry, sizeof in.carry);
        o.record.saddr = in.saddr;
        o.record.sport = in.sport;
        o.record.daddr = in.daddr;
        o.record.dport = in.dport;
    } else if (type == ETW_EVENT_LISTEN) {
        if (in.saddr == g_loopback) {
            o.raised.default_filter = 1;
            return o;
        }
        o.raised.tcp_lis = 1;
        o.record.kind = NET_EVENT_KIND_LISTEN;
        o.record.laddr = in.saddr;
        o.record.lport = in.sport;
    } else {
        return o;
    }
    o.record.type = in.direction;
    o.record.pid = in.pid;
    o.raised.total = 1;
    o.queued = true;
    return o;
}

uint32_t ring_records()
{
    return g_event_ring->write_count.load() - g_event_ring->read_count.load();
}

bool ring_has_records() { return ring_records() != 0; }

void drain_all()
{
    for (int i = 0; i < kDrainChecked && ring_has_records(); i++)
        FUZZ_CHECK(drain_event_ring() == 0);
    if (ring_has_records()) {
        release_event_ring();
        FUZZ_CHECK(create_event_ring() == 0);
        g_expected.clear();
    }
    FUZZ_CHECK(g_expected.empty());
}

/* Offers one record COPIES times; checks each result and the counters
 * raised in all. */
void offer(int32_t type, const etw_record &in, size_t bytes, uint32_t copies)
{
    outcome want = expected_outcome(type, in);
    void *block = malloc(bytes);
    FUZZ_CHECK(block != nullptr);
    memcpy(block, &in, bytes);
    counts before = counts::now();
    uint32_t refused = 0;
    for (uint32_t i = 0; i < copies; i++) {
        bool room = ring_records() < EVENT_RING_CAPACITY;
        int32_t rc = capture_callback(type, block);
        FUZZ_CHECK(rc == (want.queued && room ? 0 : -1));
        if (want.queued && room)
            g_expected.push_back(want.record);
        refused += want.queued && !room;
    }
    counts after = counts::now();
    free(block);

    counts raised = {after.default_filter - before.default_filter, after.tcp_cnt - before.tcp_cnt,
                     after.tcp_act - before.tcp_act,               after.tcp_lis - before.tcp_lis,
                     after.total - before.total,                   after.ring_full - before.ring_full};
    counts all = {want.raised.default_filter * copies, want.raised.tcp_cnt * copies,
                  want.raised.tcp_act * copies,        want.raised.tcp_lis * copies,
                  want.raised.total * copies,          refused};
    FUZZ_CHECK(raised == all);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &root = fuzz_scratch_dir();
    FUZZ_CHECK(mkdir((root + "/bin").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((root + "/config").c_str(), 0700) == 0);
    fuzz_write_file(root + "/config/server.ini", "[config]\naddr = 10.1.2.3\n");
    setenv("CLT_AGENT_HOME", (root + "/bin").c_str(), 1);
    fuzz_log_to_scratch();
    g_mgr_ip = inet_addr("10.1.2.3");
    g_loopback = inet_addr("127.0.0.1");
    g_broadcast = inet_addr("255.255.255.255");
    g_own_pid = GetCurrentProcessId();
    FUZZ_CHECK(create_event_ring() == 0);
    FUZZ_CHECK(init_handler_registry() == 0);
    FUZZ_CHECK(register_network_event_handler(check_dispatched, "fuzz_check") == 0);
    atexit([] {
        release_handler_registry();
        release_event_ring();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_reader in{data, size};
    bool flooded = false;
    while (in.left() > 0) {
        uint8_t control = in.byte();
        int32_t type;
        size_t bytes;
        switch (control & 3) {
        case 0:
        case 1: type = ETW_EVENT_NETWORK, bytes = kNetworkBytes; break;
        case 2: type = ETW_EVENT_LISTEN, bytes = kListenBytes; break;
        default: type = in.take<int32_t>(), bytes = 0; break;
        }
        if (type == ETW_EVENT_NETWORK)
            bytes = kNetworkBytes;
        else if (type == ETW_EVENT_LISTEN)
            bytes = kListenBytes;
        if (control & 0x20) {
            uint32_t count = in.take<uint32_t>();
            if (!ring_has_records())
                set_event_ring_counts_for_test(count);
        }
        etw_record record{};
        in.bytes(&record, bytes);
        bool flood = (control & 0x40) && !flooded;
        flooded |= flood;
        offer(type, record, bytes, flood ? EVENT_RING_CAPACITY - ring_records() + 1 : 1);
        if (!(control & 0x80))
            drain_all();
    }
    drain_all();
    return 0;
}
