/*
 * cl_ev_test.cpp - timers of the event-loop library fire on the thread that
 * started them, only when that thread runs its loop, driven by the tavbase
 * test clock.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "agent/cl_ev/cl_ev.h"
#include "agent/tavbase/tavbase_test.h"

namespace {

/* Polls COND for up to 10 s. */
template <typename Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        Sleep(10);
    }
    return cond();
}

/* An isolated thread that runs its loop once each time the test asks. */
struct LoopThread {
    std::atomic<int> runs_asked{0}, runs_done{0}, fired{0};
    std::atomic<bool> ready{false}, quit{false};
    std::atomic<DWORD> thread_id{0}, fired_on{0};

    static void on_timer(void *arg)
    {
        auto *self = static_cast<LoopThread *>(arg);
        self->fired_on = GetCurrentThreadId();
        self->fired++;
    }

    static DWORD body(void *arg)
    {
        auto *self = static_cast<LoopThread *>(arg);
        self->thread_id = GetCurrentThreadId();
        cl_timer *t = cl_timerplus_start(100, 100, on_timer, self);
        self->ready = t != nullptr;
        while (!self->quit) {
            if (self->runs_asked > self->runs_done) {
                cl_ev_loop_nowait(1);
                cl_event_loop_once();
                self->runs_done++;
            } else {
                Sleep(1);
            }
        }
        cl_timerplus_close(t);
        cl_event_loop(); /* no timer left: returns at once */
        return 7;
    }

    bool run_once()
    {
        int want = ++runs_asked;
        return eventually([&] { return runs_done >= want; });
    }
};

class ClEvTest : public ::testing::Test {
protected:
    void SetUp() override { tavbase_test_set_clock_ms(1000); }
    void TearDown() override { tavbase_test_clear_clock(); }
};

TEST_F(ClEvTest, TimerFiresOnItsOwnThreadOnlyWhenThatThreadRunsItsLoop)
{
    LoopThread lt;
    HANDLE thread = nullptr;
    uint32_t out = 99;
    ASSERT_EQ(cl_ev_create_isolated_thread(&thread, 0, 0, LoopThread::body, &lt, 0, &out), 0);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(out, 0u);
    ASSERT_TRUE(eventually([&] { return lt.ready.load(); }));

    tavbase_test_set_clock_ms(1099);
    ASSERT_TRUE(lt.run_once());
    EXPECT_EQ(lt.fired, 0) << "not due yet";

    tavbase_test_set_clock_ms(1100);
    /* Due, but the owning thread has not run its loop: running the loop of
     * this (another) thread must not fire it. */
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
    EXPECT_EQ(lt.fired, 0);

    ASSERT_TRUE(lt.run_once());
    EXPECT_EQ(lt.fired, 1);
    EXPECT_EQ(lt.fired_on, lt.thread_id);
    EXPECT_NE(lt.fired_on, GetCurrentThreadId());

    ASSERT_TRUE(lt.run_once());
    EXPECT_EQ(lt.fired, 1) << "a period has not passed";

    /* Many periods late: one call, not a burst; then the period goes on
     * from the current time. */
    tavbase_test_set_clock_ms(5050);
    ASSERT_TRUE(lt.run_once());
    EXPECT_EQ(lt.fired, 2);
    tavbase_test_set_clock_ms(5100);
    ASSERT_TRUE(lt.run_once());
    EXPECT_EQ(lt.fired, 3);

    lt.quit = true;
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
}

/* A thread without an isolated loop gets one on its first timer. */
struct SelfClosing {
    cl_timer *timer = nullptr;
    int fired = 0;
    static void cb(void *arg)
    {
        auto *self = static_cast<SelfClosing *>(arg);
        if (++self->fired == 2)
            cl_timerplus_close(self->timer);
        tavbase_test_set_clock_ms(1000 + 50 * (self->fired + 1));
    }
};

TEST_F(ClEvTest, LazyLoopOnAnyThreadAndEventLoopEndsWhenNoTimerIsLeft)
{
    int once_fired = 0;
    cl_timer *one_shot = cl_timerplus_start(10, 0, [](void *a) { ++*static_cast<int *>(a); },
                                            &once_fired);
    ASSERT_NE(one_shot, nullptr);
    cl_ev_loop_nowait(1);
    cl_event_loop_once();
    EXPECT_EQ(once_fired, 0);
    tavbase_test_set_clock_ms(1010);
    cl_event_loop_once();
    cl_event_loop_once();
    EXPECT_EQ(once_fired, 1) << "a one-shot timer fires once";
    cl_event_loop(); /* a fired one-shot timer does not keep the loop going */
    cl_timerplus_close(one_shot);

    /* A periodic timer that closes itself from its own callback: the loop
     * runs it until then (the callback moves the clock) and returns. */
    SelfClosing sc;
    tavbase_test_set_clock_ms(1000);
    sc.timer = cl_timerplus_start(50, 50, SelfClosing::cb, &sc);
    ASSERT_NE(sc.timer, nullptr);
    tavbase_test_set_clock_ms(1050);
    cl_event_loop();
    EXPECT_EQ(sc.fired, 2);

    EXPECT_EQ(cl_timerplus_start(1, 1, nullptr, nullptr), nullptr);
}

} // namespace
