/*
 * etw_pace.h - backpressure toward the event ring of the module that
 * registered the callback: a burst of events is delayed, not lost.
 *
 * The module's callback never waits.  It answers -1 both for an event its
 * filter drops and for one its ring (1024 slots) has no room for, and only
 * in the second case it leaves ERROR_BUSY as the thread's last error.  Every
 * offer that passes its filter is counted by the module, a refused one in
 * ring_full as well, so offering a refused event again counts it twice.
 * The pacing therefore keeps the ring from filling in the first place:
 *
 *   - A pacing handler of ours sits in the module's handler list (etw.cpp
 *     registers it through the module's register_network_event_handler)
 *     and counts the records the worker dispatches.  Dispatch happens after
 *     the record left its slot, so accepted offers minus dispatched records
 *     is never less than what the ring holds.
 *   - Before each offer the capture thread waits, in steps of kPaceStepMs,
 *     while that estimate says the ring is full.  The source keeps what
 *     follows in its own buffer meanwhile.
 *   - ERROR_BUSY all the same means the estimate was wrong (a handler that
 *     came into a list whose ring already held records, say; one that stays
 *     from registration to registration counts those too, etw.cpp): after
 *     kBusyPauseMs the event is offered once more, and if that is refused
 *     too it is lost.
 *   - When the estimate says full but no record has been dispatched for
 *     kPaceStallMs, the handler is taken to be gone (another plug-in may
 *     remove it by name) or the worker stuck: the thread stops waiting and
 *     offers, relying on ERROR_BUSY, until dispatches show up again.
 *
 * Without a pacing handler (the callback's module has no handler list) only
 * the ERROR_BUSY re-offer remains; with backpressure off, every event is
 * offered exactly once, as the module's full-ring path expects.
 *
 * A pace_state serves the registrations of one handler list in turn.  `dispatched` is raised by the
 * pacing handler on the module's worker thread; everything else is the
 * capture thread's, and is set up by the registering thread before that
 * thread starts.  The functions take their callback, wait and clock as a
 * pace_env, so that they run the same under test.
 */
#ifndef CLT_AGENT_ETW_PACE_H
#define CLT_AGENT_ETW_PACE_H

#include <stdint.h>

#include <atomic>

/* The module's event ring: this many records fit before it refuses one. */
constexpr uint64_t kModuleRingSlots = 1024;
/* One wait step while the ring is full by the estimate. */
constexpr uint32_t kPaceStepMs = 1;
/* No dispatch for this long while the ring is full by the estimate: stop
 * waiting for one. */
constexpr uint32_t kPaceStallMs = 2000;
/* The pause before an event the module refused with ERROR_BUSY is offered
 * again. */
constexpr uint32_t kBusyPauseMs = 5;
/* The last error of a refusal for room (platform/win32.h ERROR_BUSY). */
constexpr uint32_t kRefusedForRoom = 170;

struct pace_state {
    bool enabled = true;     /* backpressure on: wait for room, re-offer once */
    bool counting = false;   /* a pacing handler counts the dispatches */
    std::atomic<uint64_t> dispatched{0};
    uint64_t accepted = 0;   /* offers the module took */
    bool stalled = false;    /* gave up waiting; dispatched was stall_mark */
    uint64_t stall_mark = 0;
};

struct pace_env {
    void *ctx;
    /* Offers the event; the callback's answer, with the last error it left
     * (cleared before the call) in *last_error. */
    int32_t (*offer)(void *ctx, uint32_t *last_error);
    /* Waits up to ms; true when the run ends. */
    bool (*wait)(void *ctx, uint32_t ms);
    uint64_t (*now_ms)(void *ctx);
};

/* accepted: in the ring; refused: dropped by the module's filter; lost:
 * refused for room (and, with backpressure, refused again); ended: the run
 * ended before the event could be offered. */
enum class offer_result { accepted, refused, lost, ended };

struct pace_outcome {
    offer_result result = offer_result::refused;
    bool held_back = false;     /* waited for room before the offer */
    bool offered_again = false; /* refused for room once, offered again */
    bool stalled = false;       /* this offer gave up waiting for a dispatch */
};

/* Records in the module's ring by the estimate (at least what it holds). */
inline uint64_t pace_in_flight(const pace_state &p)
{
    uint64_t d = p.dispatched.load(std::memory_order_acquire);
    return p.accepted > d ? p.accepted - d : 0;
}

/* Waits until the estimate leaves room; false when the run ended. */
inline bool pace_wait_for_room(pace_state &p, const pace_env &env, pace_outcome &out)
{
    if (!p.enabled || !p.counting)
        return true;
    if (p.stalled) {
        if (p.dispatched.load(std::memory_order_acquire) == p.stall_mark)
            return true;
        p.stalled = false; /* dispatches again: the estimate holds again */
    }
    if (pace_in_flight(p) < kModuleRingSlots)
        return true;
    out.held_back = true;
    uint64_t mark = p.dispatched.load(std::memory_order_acquire);
    uint64_t since = env.now_ms(env.ctx);
    while (pace_in_flight(p) >= kModuleRingSlots) {
        if (env.wait(env.ctx, kPaceStepMs))
            return false;
        uint64_t d = p.dispatched.load(std::memory_order_acquire);
        uint64_t now = env.now_ms(env.ctx);
        if (d != mark) {
            mark = d;
            since = now;
        } else if (now - since >= kPaceStallMs) {
            p.stalled = true;
            p.stall_mark = d;
            out.stalled = true;
            break;
        }
    }
    return true;
}

/* Offers one event: waits for room, offers, and offers once more after a
 * refusal for room. */
inline pace_outcome pace_offer(pace_state &p, const pace_env &env)
{
    pace_outcome out;
    if (!pace_wait_for_room(p, env, out)) {
        out.result = offer_result::ended;
        return out;
    }
    for (;;) {
        uint32_t last_error = 0;
        if (env.offer(env.ctx, &last_error) == 0) {
            p.accepted++;
            out.result = offer_result::accepted;
            return out;
        }
        if (last_error != kRefusedForRoom) {
            out.result = offer_result::refused;
            return out;
        }
        if (!p.enabled || out.offered_again) {
            out.result = offer_result::lost;
            return out;
        }
        out.offered_again = true;
        if (env.wait(env.ctx, kBusyPauseMs)) {
            out.result = offer_result::ended;
            return out;
        }
    }
}

#endif
