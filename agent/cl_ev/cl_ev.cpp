/*
 * cl_ev.cpp - the event-loop library: isolated threads and per-thread timer
 * loops.
 *
 * Every thread has at most one loop, kept in thread-local storage.  An
 * isolated thread gets its loop before its function runs; any other thread
 * that starts a timer gets one lazily, on its first cl_timerplus_start, so
 * the host's own thread may use timers as well.  A timer belongs to the loop
 * of the thread that started it and fires only inside that thread's
 * cl_event_loop_once / cl_event_loop: no other thread ever touches a loop,
 * so the loop needs no lock.
 *
 * Time is tavbase's monotonic millisecond clock, so the test clock of
 * tavbase_test.h drives the timers in tests.
 *
 * Where a thread keeps its loop is cl_ev_loop_slot.h: a thread_local on
 * Linux, a fiber-local slot on Windows.
 */
#include "agent/cl_ev/cl_ev.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "agent/cl_ev/cl_ev_loop_slot.h"
#include "agent/tavbase/tavbase.h"

struct cl_timer {
    uint64_t due_ms;    /* next firing time on the tavbase clock */
    uint32_t period_ms; /* 0: fires once, then stays inactive until closed */
    cl_timer_cb cb;
    void *arg;
    bool active;        /* false once a one-shot timer has fired */
    bool closed;        /* closed while the loop was dispatching; freed after */
};

struct cl_loop {
    std::vector<cl_timer *> timers; /* owned: freed on close or with the loop */
    bool nowait = false;            /* cl_ev_loop_nowait: once never sleeps */
    int dispatching = 0;            /* depth of timer callbacks running now */

    ~cl_loop()
    {
        for (cl_timer *t : timers)
            delete t;
    }
};

void cl_loop_free(cl_loop *loop)
{
    delete loop;
}

/* The longest single sleep of a blocking run, so that a clock that is moved
 * (the test clock) or a timer added from a callback is seen promptly. */
static const uint32_t CL_EV_MAX_SLEEP_MS = 10;

static uint64_t now_ms(void)
{
    timer_init();
    return timer_ticks2ms(timer_get_ticks());
}

static cl_loop *current_loop(bool create)
{
    cl_loop *loop = loop_slot_get();
    if (!loop && create) {
        loop = new cl_loop;
        loop_slot_set(loop);
    }
    return loop;
}

/* ---- isolated threads -------------------------------------------------- */

struct isolated_start {
    cl_thread_fn fn;
    void *arg;
};

static DWORD isolated_thread_main(LPVOID param)
{
    std::unique_ptr<isolated_start> start(static_cast<isolated_start *>(param));
    current_loop(true);
    DWORD rc = start->fn(start->arg);
    loop_slot_set(nullptr);
    return rc;
}

extern "C" int cl_ev_create_isolated_thread(HANDLE *thread, int, int, cl_thread_fn fn, void *arg,
                                            int, uint32_t *out)
{
    if (thread)
        *thread = nullptr;
    if (out)
        *out = 0;
    if (!fn)
        return -1;
    auto *start = new isolated_start{fn, arg};
    HANDLE h = CreateThread(nullptr, 0, isolated_thread_main, start, 0, nullptr);
    if (!h) {
        delete start;
        return -1;
    }
    if (thread)
        *thread = h;
    else
        CloseHandle(h);
    return 0;
}

/* ---- timers ------------------------------------------------------------ */

extern "C" cl_timer *cl_timerplus_start(uint32_t first_ms, uint32_t period_ms, cl_timer_cb cb,
                                        void *arg)
{
    if (!cb)
        return nullptr;
    cl_loop *loop = current_loop(true);
    auto *t = new cl_timer{now_ms() + first_ms, period_ms, cb, arg, true, false};
    loop->timers.push_back(t);
    return t;
}

extern "C" void cl_timerplus_close(cl_timer *timer)
{
    cl_loop *loop = current_loop(false);
    if (!timer || !loop)
        return;
    auto it = std::find(loop->timers.begin(), loop->timers.end(), timer);
    if (it == loop->timers.end())
        return; /* not this thread's timer, or already closed */
    if (loop->dispatching) {
        /* The dispatch loop may still hold it; it is freed when the run ends. */
        timer->closed = true;
        timer->active = false;
        return;
    }
    loop->timers.erase(it);
    delete timer;
}

/* ---- running the loop -------------------------------------------------- */

extern "C" void cl_ev_loop_nowait(int nowait)
{
    current_loop(true)->nowait = nowait != 0;
}

static void sweep_closed(cl_loop *loop)
{
    auto &v = loop->timers;
    auto keep = std::stable_partition(v.begin(), v.end(), [](cl_timer *t) { return !t->closed; });
    for (auto it = keep; it != v.end(); ++it)
        delete *it;
    v.erase(keep, v.end());
}

/* Runs every timer that is due now, each at most once.  A periodic timer
 * that missed several periods fires once and is rescheduled after now: a
 * late loop does not get a burst of catch-up calls. */
static void run_due_timers(cl_loop *loop)
{
    uint64_t now = now_ms();
    /* A callback may start timers (growing the vector) or close them; walk
     * a snapshot of the ones that exist now. */
    std::vector<cl_timer *> due;
    for (cl_timer *t : loop->timers)
        if (t->active && !t->closed && t->due_ms <= now)
            due.push_back(t);
    loop->dispatching++;
    for (cl_timer *t : due) {
        if (t->closed || !t->active)
            continue;
        if (t->period_ms) {
            uint64_t missed = (now - t->due_ms) / t->period_ms + 1;
            t->due_ms += missed * t->period_ms;
        } else {
            t->active = false;
        }
        t->cb(t->arg);
    }
    loop->dispatching--;
    if (!loop->dispatching)
        sweep_closed(loop);
}

/* The earliest due time of an active timer, or false when none is left. */
static bool next_due(cl_loop *loop, uint64_t *due)
{
    bool any = false;
    for (cl_timer *t : loop->timers) {
        if (!t->active || t->closed)
            continue;
        if (!any || t->due_ms < *due)
            *due = t->due_ms;
        any = true;
    }
    return any;
}

/* Sleeps until a timer is due.  Never sleeps when no timer is active, since
 * nothing could wake the loop then. */
static void wait_for_due(cl_loop *loop)
{
    uint64_t due = 0;
    while (next_due(loop, &due)) {
        uint64_t now = now_ms();
        if (due <= now)
            return;
        Sleep((DWORD)std::min<uint64_t>(due - now, CL_EV_MAX_SLEEP_MS));
    }
}

extern "C" void cl_event_loop_once(void)
{
    cl_loop *loop = current_loop(true);
    if (!loop->nowait)
        wait_for_due(loop);
    run_due_timers(loop);
}

extern "C" void cl_event_loop(void)
{
    cl_loop *loop = current_loop(true);
    uint64_t due = 0;
    while (next_due(loop, &due)) {
        wait_for_due(loop);
        run_due_timers(loop);
    }
}
