/*
 * etw_pace_test.cpp - the backpressure of the ETW stand-in against a fake
 * module: a ring of 1024 slots that refuses with ERROR_BUSY when full, a
 * worker that dispatches a number of records per millisecond of a fake
 * clock, and a pacing handler that counts them.  A burst waits instead of
 * overfilling the ring; a refusal for room is offered once more; a
 * refusal by the filter never is; a pacing handler that stops counting
 * does not hold the capture for good.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/modules/etw/etw_pace.h"

namespace {

/* The module's ring and worker, run by the fake clock. */
struct fake_module {
    uint64_t held = 0;         /* records in the ring */
    uint64_t offers = 0;       /* calls of the callback */
    uint64_t refused_room = 0; /* ring_full, as the module counts it */
    bool filter_drops = false; /* the callback's filter refuses everything */
    uint64_t per_ms = 0;       /* records the worker dispatches per ms */
    bool handler_counts = true;
    uint64_t now = 0;          /* the fake clock, ms */
    uint64_t waited_ms = 0;
    int waits = 0;
    int end_after_waits = -1; /* the run ends at this wait */
    pace_state *pace = nullptr;

    void advance(uint32_t ms)
    {
        now += ms;
        waited_ms += ms;
        uint64_t n = std::min(held, per_ms * ms);
        held -= n;
        if (handler_counts)
            pace->dispatched.fetch_add(n);
    }
};

int32_t fake_offer(void *ctx, uint32_t *last_error)
{
    auto *m = static_cast<fake_module *>(ctx);
    m->offers++;
    *last_error = 0;
    if (m->filter_drops)
        return -1;
    if (m->held >= kModuleRingSlots) {
        m->refused_room++;
        *last_error = kRefusedForRoom;
        return -1;
    }
    m->held++;
    return 0;
}

bool fake_wait(void *ctx, uint32_t ms)
{
    auto *m = static_cast<fake_module *>(ctx);
    if (m->end_after_waits >= 0 && m->waits++ >= m->end_after_waits)
        return true;
    m->advance(ms);
    return false;
}

uint64_t fake_now(void *ctx) { return static_cast<fake_module *>(ctx)->now; }

class Pace : public ::testing::Test {
protected:
    void SetUp() override
    {
        module.pace = &pace;
        pace.counting = true;
    }
    pace_outcome offer() { return pace_offer(pace, env); }

    pace_state pace;
    fake_module module;
    pace_env env{&module, fake_offer, fake_wait, fake_now};
};

TEST_F(Pace, ABurstWaitsForTheWorkerInsteadOfFillingTheRing)
{
    module.per_ms = 20; /* 20,000 records/s */
    int held_back = 0;
    for (int i = 0; i < 10000; i++) {
        pace_outcome o = offer();
        ASSERT_EQ(o.result, offer_result::accepted) << i;
        EXPECT_FALSE(o.offered_again);
        held_back += o.held_back;
    }
    EXPECT_EQ(module.refused_room, 0u);
    EXPECT_EQ(module.offers, 10000u) << "every event offered exactly once";
    EXPECT_EQ(pace.accepted, 10000u);
    /* The first ring's worth goes at once; the rest is delayed by what the
     * worker needs for it, one wait step freeing 20 slots. */
    const uint64_t rest = 10000 - kModuleRingSlots;
    EXPECT_EQ(module.waited_ms, (rest + 19) / 20);
    EXPECT_EQ(held_back, (int)((rest + 19) / 20));
    EXPECT_LE(module.held, kModuleRingSlots);
}

TEST_F(Pace, WithoutAPacingHandlerARefusalForRoomIsOfferedOnceMore)
{
    pace.counting = false;
    module.held = kModuleRingSlots;
    module.per_ms = 1; /* the pause frees a few slots */
    pace_outcome o = offer();
    EXPECT_EQ(o.result, offer_result::accepted);
    EXPECT_TRUE(o.offered_again);
    EXPECT_EQ(module.offers, 2u);
    EXPECT_EQ(module.waited_ms, kBusyPauseMs);

    module.held = kModuleRingSlots;
    module.per_ms = 0; /* still full after the pause: lost, not offered a third time */
    module.offers = 0;
    o = offer();
    EXPECT_EQ(o.result, offer_result::lost);
    EXPECT_EQ(module.offers, 2u);
    EXPECT_EQ(module.refused_room, 3u);
}

TEST_F(Pace, AFilteredEventIsOfferedOnce)
{
    module.filter_drops = true;
    pace_outcome o = offer();
    EXPECT_EQ(o.result, offer_result::refused);
    EXPECT_FALSE(o.offered_again);
    EXPECT_EQ(module.offers, 1u);
    EXPECT_EQ(pace.accepted, 0u) << "a refused offer takes no slot in the estimate";
}

TEST_F(Pace, WithBackpressureOffEveryEventIsOfferedOnceAndNothingWaits)
{
    pace.enabled = false;
    module.held = kModuleRingSlots;
    pace.accepted = kModuleRingSlots; /* full by the estimate too */
    pace_outcome o = offer();
    EXPECT_EQ(o.result, offer_result::lost);
    EXPECT_FALSE(o.held_back);
    EXPECT_FALSE(o.offered_again);
    EXPECT_EQ(module.offers, 1u);
    EXPECT_EQ(module.waited_ms, 0u);
}

TEST_F(Pace, AHandlerThatStopsCountingHoldsTheCaptureOnlyUntilTheStallBound)
{
    module.per_ms = 50;
    module.handler_counts = false; /* someone removed the pacing handler */
    for (uint64_t i = 0; i < kModuleRingSlots; i++)
        ASSERT_EQ(offer().result, offer_result::accepted);

    pace_outcome o = offer();
    EXPECT_TRUE(o.held_back);
    EXPECT_TRUE(o.stalled);
    EXPECT_EQ(o.result, offer_result::accepted) << "the worker went on; only the count was gone";
    EXPECT_GE(module.waited_ms, kPaceStallMs);
    EXPECT_LT(module.waited_ms, kPaceStallMs + 10);

    /* From now on no more waiting for dispatches that never come. */
    uint64_t waited = module.waited_ms;
    for (int i = 0; i < 100; i++) {
        o = offer();
        EXPECT_FALSE(o.held_back);
        EXPECT_FALSE(o.stalled);
    }
    EXPECT_EQ(module.waited_ms, waited);

    /* The handler is back: the estimate counts again and pacing resumes. */
    module.handler_counts = true;
    module.advance(1);
    pace.accepted = pace.dispatched.load() + kModuleRingSlots;
    o = offer();
    EXPECT_TRUE(o.held_back);
    EXPECT_FALSE(o.stalled);
}

TEST_F(Pace, ASlowWorkerIsNoStall)
{
    /* One dispatch every 500 ms restarts the bound each time, whether the
     * first one frees room or the window stays full for ten more, well past
     * the stall bound in all. */
    struct slow_case {
        uint64_t over;    /* records beyond a full window */
        uint64_t room_at; /* ms: the dispatch that leaves room */
    };
    for (const slow_case c : {slow_case{0, 500}, slow_case{10, 5500}}) {
        SCOPED_TRACE(c.over);
        module.now = 0;
        pace.stalled = false;
        pace.dispatched.store(0);
        pace.accepted = kModuleRingSlots + c.over;
        env.wait = [](void *ctx, uint32_t ms) {
            auto *m = static_cast<fake_module *>(ctx);
            m->now += ms;
            if (m->now % 500 == 0)
                m->pace->dispatched.fetch_add(1);
            return false;
        };
        pace_outcome o = offer();
        EXPECT_FALSE(o.stalled);
        EXPECT_EQ(o.result, offer_result::accepted);
        EXPECT_EQ(module.now, c.room_at);
    }
}

TEST_F(Pace, RecordsOfAnEarlierRegistrationNeverMakeTheEstimateNegative)
{
    pace.dispatched.store(300); /* dispatched after the counts were reset */
    EXPECT_EQ(pace_in_flight(pace), 0u);
    pace.accepted = 1000;
    EXPECT_EQ(pace_in_flight(pace), 700u);
}

TEST_F(Pace, AStopWhileWaitingEndsTheOfferUnoffered)
{
    pace.accepted = kModuleRingSlots;
    module.end_after_waits = 3;
    pace_outcome o = offer();
    EXPECT_EQ(o.result, offer_result::ended);
    EXPECT_EQ(module.offers, 0u);

    /* Likewise during the pause before the second offer. */
    pace.counting = false;
    module.held = kModuleRingSlots;
    module.waits = 0;
    module.end_after_waits = 0;
    o = offer();
    EXPECT_EQ(o.result, offer_result::ended);
    EXPECT_EQ(module.offers, 1u);
}

} // namespace
