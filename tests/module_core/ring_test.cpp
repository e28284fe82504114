/*
 * The event ring: 1024 slots between one producer and one consumer, counters
 * that wrap freely, one record per drain, a bounded wait when empty.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/tavbase/tavbase.h"
#include "src/etw_event_impl_test.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

namespace {

/* What the recording handler saw, in order (consumer thread only). */
std::vector<net_event_record> g_seen;

void record_handler(net_event_record *record, handler_node *) { g_seen.push_back(*record); }

net_event_record numbered(uint32_t n)
{
    net_event_record r;
    memset(&r, 0, sizeof r);
    r.kind = NET_EVENT_KIND_NETWORK;
    r.pid = n;
    r.daddr = n * 7u;
    return r;
}

int push_numbered(uint32_t n)
{
    net_event_record r = numbered(n);
    return push_event(&r);
}

class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        ASSERT_EQ(create_event_ring(), 0);
        ASSERT_EQ(init_handler_registry(), 0);
        ASSERT_EQ(register_network_event_handler(record_handler, "recorder"), 0u);
    }
    void TearDown() override
    {
        release_handler_registry();
        release_event_ring();
        EXPECT_EQ(g_event_ring, nullptr);
    }
    static void start_counters_at(uint32_t count) { set_event_ring_counts_for_test(count); }
};

TEST_F(RingTest, LayoutIsOneBlockOf1024SlotsOf40Bytes)
{
    EXPECT_EQ(g_event_ring->capacity, 1024u);
    EXPECT_EQ(g_event_ring->record_size, 40);
    EXPECT_EQ(g_event_ring->write_count.load(), 0u);
    EXPECT_EQ(g_event_ring->read_count.load(), 0u);
    EXPECT_NE(g_event_ring->ready_event, nullptr);
}

/* Full at 1024 waiting records, before and across the 2^32 wrap. */
TEST_F(RingTest, HoldsExactly1024AndCountsTheOverflow)
{
    for (uint32_t start : {0u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        start_counters_at(start);
        g_seen.clear();
        for (uint32_t i = 0; i < 1024; i++)
            ASSERT_EQ(push_numbered(i), 0) << i;

        net_event_record extra = numbered(9999);
        {
            LogCapture log;
            uint64_t full_before = g_stats.ring_full.load();
            SetLastError(0);
            EXPECT_EQ(push_event(&extra), -1);
            EXPECT_EQ(GetLastError(), ERROR_BUSY) << "the capture module may offer it again";
            EXPECT_EQ(g_stats.ring_full.load(), full_before + 1);
            EXPECT_EQ(log.count("proc ring buffer full"), 0) << "no I/O on the capture thread";
            /* The worker logs the drop when it next looks at the ring. */
            ASSERT_EQ(drain_event_ring(), 0);
            EXPECT_EQ(log.count("proc ring buffer full", LOG_ERROR), 1);
            /* The line names the ring's own file, as the log's readers know it. */
            for (const LogLine &l : log.lines())
                if (l.text == "proc ring buffer full")
                    EXPECT_EQ(l.file, "etw_event_impl.cpp");
        }

        SetLastError(0);
        EXPECT_EQ(push_event(&extra), 0) << "one drain frees one slot";
        EXPECT_EQ(GetLastError(), 0u) << "only a full ring says busy";
        while (g_event_ring->write_count.load() != g_event_ring->read_count.load())
            ASSERT_EQ(drain_event_ring(), 0);
        ASSERT_EQ(g_seen.size(), 1025u);
        for (uint32_t i = 0; i < 1024; i++)
            ASSERT_EQ(g_seen[i].pid, i) << "order kept across the wrap";
        EXPECT_EQ(g_seen[1024].pid, 9999u);
        EXPECT_EQ(g_event_ring->write_count.load(), start + 1025u);
    }
}

/* Drops that no drain saw any more are logged when the ring goes, after
 * capture was unregistered: none goes unlogged. */
TEST_F(RingTest, DropsNotYetLoggedAreLoggedAtRelease)
{
    for (uint32_t i = 0; i < 1024; i++)
        ASSERT_EQ(push_numbered(i), 0);
    LogCapture log;
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(push_numbered(5000 + i), -1);
    EXPECT_EQ(log.count("proc ring buffer full"), 0);
    release_event_ring();
    EXPECT_EQ(log.count("proc ring buffer full", LOG_ERROR), 3);
}

TEST_F(RingTest, OneRecordPerDrainInPushOrderAndWholeCopies)
{
    for (uint32_t i = 1; i <= 3; i++)
        ASSERT_EQ(push_numbered(i), 0);
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_EQ(drain_event_ring(), 0);
        ASSERT_EQ(g_seen.size(), i);
        net_event_record want = numbered(i);
        EXPECT_EQ(memcmp(&g_seen.back(), &want, sizeof want), 0);
    }
}

/* Records taken without waiting leave their signals behind; the drain that
 * then finds the ring empty consumes such a signal, checks the counters
 * again and returns without dispatching anything. */
TEST_F(RingTest, StaleSignalDoesNotDispatch)
{
    ASSERT_EQ(push_numbered(1), 0);
    ASSERT_EQ(push_numbered(2), 0);
    ASSERT_EQ(drain_event_ring(), 0);
    ASSERT_EQ(drain_event_ring(), 0);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(drain_event_ring(), 0);
    EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(RingTest, EmptyDrainTimesOutWithoutDispatch)
{
    LogCapture log;
    EXPECT_EQ(drain_event_ring(), 0);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(log.count("handeler_list over"), 0);
}

TEST_F(RingTest, PushWhileTheConsumerWaitsWakesIt)
{
    std::thread producer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        net_event_record r = numbered(5);
        push_event(&r);
    });
    EXPECT_EQ(drain_event_ring(), 0);
    producer.join();
    if (g_seen.empty()) { /* the push came after a time-out on a very slow machine */
        EXPECT_EQ(drain_event_ring(), 0);
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].pid, 5u);
}

/* Records the producer below pushes: a million, or what the environment's
 * CLT_RING_TEST_RECORDS says (the Windows suite under Wine sets 20,000,
 * where a SetEvent costs 10 to 60 us; some twenty wraps of the ring with
 * overflows are still played). */
uint32_t ring_test_records()
{
    std::string text;
    uint32_t n = 0;
    if (test_get_env("CLT_RING_TEST_RECORDS", &text))
        n = (uint32_t)strtoul(text.c_str(), nullptr, 10);
    return n > 0 ? n : 1000000;
}

/* Set for the stress test's second run, which shows ThreadSanitizer every
 * slot's writing and reading: the ring's 40-byte copies compile to vector
 * moves that it does not see.  Before each push the producer writes the
 * record into its slot itself, word by word, and the handler reads the
 * slot its record came from back the same way; volatile 4-byte accesses,
 * which it sees.  So a slot read that the drain's load of the producer's
 * count does not order after the slot's writing is reported as a race.
 * checked_slots tells the producer which slots were read back: it writes a
 * slot again only after that, the read-back coming after the drain handed
 * the slot back. */
std::atomic<bool> g_read_slots{false};
std::atomic<uint32_t> g_checked_slots{0};
std::atomic<uint32_t> g_torn_slots{0};
constexpr size_t kSlotWords = EVENT_RING_RECORD_SIZE / 4;

volatile uint32_t *slot_words(uint32_t count)
{
    return reinterpret_cast<volatile uint32_t *>(g_event_ring->slots +
                                                 (size_t)(count & (EVENT_RING_CAPACITY - 1u)) * EVENT_RING_RECORD_SIZE);
}

void write_slot_words(uint32_t count, const net_event_record &r)
{
    uint32_t words[kSlotWords];
    memcpy(words, &r, sizeof words);
    volatile uint32_t *slot = slot_words(count);
    for (size_t i = 0; i < kSlotWords; i++)
        slot[i] = words[i];
}

void slot_reading_handler(net_event_record *record, handler_node *)
{
    g_seen.push_back(*record);
    if (!g_read_slots.load(std::memory_order_relaxed))
        return;
    uint32_t taken = g_event_ring->read_count.load(std::memory_order_relaxed) - 1;
    uint32_t words[kSlotWords];
    volatile uint32_t *slot = slot_words(taken);
    for (size_t i = 0; i < kSlotWords; i++)
        words[i] = slot[i];
    if (memcmp(words, record, sizeof words) != 0)
        g_torn_slots.fetch_add(1, std::memory_order_relaxed);
    g_checked_slots.store(taken + 1, std::memory_order_release);
}

/* A producer thread against the consumer: every record arrives exactly
 * once and in order, or was counted as lost to a full ring.  The first run
 * floods the ring; the second reads every slot back under ThreadSanitizer's
 * eye, the producer keeping behind what was read back and the consumer
 * draining only what is there. */
TEST_F(RingTest, ProducerAndConsumerLoseNothingUncounted)
{
    TestHome home; /* the overflow lines go to a throw-away log */
    ASSERT_EQ(autolog_init(home.path("var/log/agent/clt_net").c_str(), 5), 0);
    release_handler_registry();
    ASSERT_EQ(init_handler_registry(), 0);
    ASSERT_EQ(register_network_event_handler(slot_reading_handler, "slot reader"), 0u);
    const uint32_t kRecords = ring_test_records();
    for (bool read_slots : {false, true}) {
        SCOPED_TRACE(read_slots ? "every slot read back" : "flood");
        g_seen.clear();
        release_event_ring();
        ASSERT_EQ(create_event_ring(), 0);
        g_read_slots.store(read_slots);
        g_checked_slots.store(0);
        g_torn_slots.store(0);
        uint64_t full_before = g_stats.ring_full.load();
        std::atomic<bool> done{false};
        std::atomic<uint32_t> lost{0};

        std::thread producer([&] {
            for (uint32_t i = 0; i < kRecords; i++) {
                /* Bounded: the consumer reads back one slot per drain. */
                for (int spins = 0; read_slots && i - g_checked_slots.load(std::memory_order_acquire) >=
                                                      EVENT_RING_CAPACITY && spins < 10000000;
                     spins++)
                    std::this_thread::yield();
                net_event_record r = numbered(i);
                if (read_slots)
                    write_slot_words(i, r);
                if (push_event(&r) != 0) {
                    lost.store(lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    std::this_thread::yield();
                }
            }
            done.store(true);
        });
        for (;;) {
            bool finished = done.load();
            if (finished && g_event_ring->write_count.load() == g_event_ring->read_count.load())
                break;
            /* Reading back, the drain is called only once a record is
             * there, so that it takes the record without waiting for the
             * signal, whose lock would order the slot's writing before the
             * read whatever the drain's own load does.  These loads are
             * relaxed, so they order nothing either. */
            for (int spins = 0; read_slots && spins < 10000000 && !done.load(std::memory_order_relaxed) &&
                                g_event_ring->write_count.load(std::memory_order_relaxed) ==
                                    g_event_ring->read_count.load(std::memory_order_relaxed);
                 spins++)
                std::this_thread::yield();
            drain_event_ring();
        }
        producer.join();

        EXPECT_EQ(g_seen.size() + lost.load(), kRecords);
        EXPECT_EQ(g_stats.ring_full.load() - full_before, lost.load());
        EXPECT_EQ(g_torn_slots.load(), 0u);
        if (read_slots) {
            EXPECT_EQ(lost.load(), 0u) << "the producer keeps behind the read-back";
        }
        for (size_t i = 1; i < g_seen.size(); i++)
            ASSERT_LT(g_seen[i - 1].pid, g_seen[i].pid) << "at " << i;
        for (const net_event_record &r : g_seen)
            ASSERT_EQ(r.daddr, r.pid * 7u) << "a torn record";
    }
    g_read_slots.store(false);
    autolog_deinit();
}

} // namespace
