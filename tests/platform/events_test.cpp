/*
 * events_test.cpp - events, waits and threads of the Linux platform layer.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/win32_test.h"
#include "platform/win32.h"
#include "tests/platform/poll.h"

namespace {

/* Threads that each wait once on `event` and count their release. */
struct WaiterPool {
    HANDLE event = nullptr;
    std::atomic<int> released{0};
    std::vector<HANDLE> threads;

    static DWORD wait_once(LPVOID arg)
    {
        auto *pool = static_cast<WaiterPool *>(arg);
        DWORD r = WaitForSingleObject(pool->event, INFINITE);
        if (r == WAIT_OBJECT_0)
            pool->released++;
        return r;
    }

    void start(int n)
    {
        for (int i = 0; i < n; i++) {
            HANDLE t = CreateThread(nullptr, 0, wait_once, this, 0, nullptr);
            ASSERT_NE(t, nullptr);
            threads.push_back(t);
        }
        ASSERT_TRUE(eventually([&] { return win32_test_event_waiters(event) == n; }));
    }

    void join()
    {
        for (HANDLE t : threads) {
            EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        threads.clear();
    }
};

TEST(Events, AutoResetReleasesExactlyOneBlockedWaiterPerSet)
{
    WaiterPool pool;
    pool.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(pool.event, nullptr);
    pool.start(4);

    /* Back-to-back sets must not merge into one release while waiters
     * are blocked: each one hands the event to a waiter. */
    int expected = 0;
    for (int sets : {1, 2, 1}) {
        for (int i = 0; i < sets; i++)
            ASSERT_TRUE(SetEvent(pool.event));
        expected += sets;
        EXPECT_EQ(win32_test_event_waiters(pool.event), 4 - expected);
        ASSERT_TRUE(eventually([&] { return pool.released.load() >= expected; }));
        EXPECT_EQ(pool.released.load(), expected);
    }
    pool.join();
    /* Every set went to a waiter; none is left over. */
    EXPECT_EQ(WaitForSingleObject(pool.event, 0), WAIT_TIMEOUT);
    CloseHandle(pool.event);
}

TEST(Events, SignalWithoutWaiterIsKeptForExactlyOneWait)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e)); /* an event is signalled or not: no count */
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

    /* A kept signal satisfies a later blocking wait at once. */
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);

    HANDLE initially_set = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(initially_set, 0), WAIT_TIMEOUT);
    CloseHandle(initially_set);
}

TEST(Events, ManualResetStaysSignalledUntilReset)
{
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Events, ManualResetSetReleasesEveryBlockedWaiterEvenIfResetAtOnce)
{
    WaiterPool pool;
    pool.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pool.start(3);
    ASSERT_TRUE(SetEvent(pool.event));
    ASSERT_TRUE(ResetEvent(pool.event));
    pool.join();
    EXPECT_EQ(pool.released.load(), 3);
    CloseHandle(pool.event);
}

TEST(Events, TimeoutReturnsWaitTimeoutAfterTheTime)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(win32_test_event_waiters(e), 0);
    CloseHandle(e);
}

TEST(Events, BadHandlesFailWithInvalidHandle)
{
    int not_a_handle[4] = {1, 2, 3, 4};
    const HANDLE bad[] = {nullptr, reinterpret_cast<HANDLE>(intptr_t(-1)), not_a_handle};
    for (HANDLE h : bad) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_FALSE(CloseHandle(h));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_FALSE(TerminateThread(h, 1));
    }
}

DWORD set_event(LPVOID arg)
{
    SetEvent(static_cast<HANDLE>(arg));
    return 0;
}

/* The platform lets a waiter close the event as soon as its wait returned,
 * while the SetEvent that released it may still be on its way out.  Run
 * many times, since the window is small; AddressSanitizer or
 * ThreadSanitizer shows a use of the freed event. */
TEST(Events, WaiterMayCloseTheEventAsSoonAsItsWaitReturns)
{
    for (int round = 0; round < 200; round++) {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE t = CreateThread(nullptr, 0, set_event, e, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(CloseHandle(e));
        ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
}

/* One producer hands numbered items to one consumer through a lock-free
 * slot array and an auto-reset event, the way the module's event ring
 * does; the consumer waits only when it finds nothing.  A lost wake-up
 * shows as a 10 s time-out, a race as a ThreadSanitizer report. */
struct Handoff {
    static constexpr uint32_t kItems = 20000;
    static constexpr uint32_t kSlots = 64;
    uint32_t slots[kSlots] = {};
    std::atomic<uint32_t> written{0};
    std::atomic<uint32_t> read{0};
    HANDLE ready = nullptr;

    static DWORD produce(LPVOID arg)
    {
        auto *h = static_cast<Handoff *>(arg);
        for (uint32_t i = 0; i < kItems;) {
            uint32_t w = h->written.load(std::memory_order_relaxed);
            if (w - h->read.load(std::memory_order_acquire) == kSlots) {
                Sleep(0); /* full: let the consumer catch up */
                continue;
            }
            h->slots[w % kSlots] = i++;
            h->written.store(w + 1, std::memory_order_release);
            SetEvent(h->ready);
        }
        return 0;
    }
};

TEST(Events, ProducerConsumerLosesNoWakeUp)
{
    Handoff h;
    h.ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE producer = CreateThread(nullptr, 0, Handoff::produce, &h, 0, nullptr);
    ASSERT_NE(producer, nullptr);
    uint32_t next = 0;
    while (next < Handoff::kItems) {
        uint32_t r = h.read.load(std::memory_order_relaxed);
        if (h.written.load(std::memory_order_acquire) == r) {
            ASSERT_EQ(WaitForSingleObject(h.ready, 10000), WAIT_OBJECT_0) << "stalled at item " << next;
            continue;
        }
        ASSERT_EQ(h.slots[r % Handoff::kSlots], next);
        next++;
        h.read.store(r + 1, std::memory_order_release);
    }
    EXPECT_EQ(WaitForSingleObject(producer, 10000), WAIT_OBJECT_0);
    CloseHandle(producer);
    CloseHandle(h.ready);
}

/* ---- threads ------------------------------------------------------------- */

struct Worker {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> seen_id{0};

    ~Worker()
    {
        CloseHandle(go);
        CloseHandle(done);
    }

    static DWORD run(LPVOID arg)
    {
        auto *w = static_cast<Worker *>(arg);
        w->seen_id = GetCurrentThreadId();
        WaitForSingleObject(w->go, INFINITE);
        SetEvent(w->done);
        return 42;
    }
};

TEST(Threads, HandleIsSignalledWhenTheThreadEnds)
{
    Worker w;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, Worker::run, &w, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

    SetEvent(w.go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0); /* stays signalled */
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(w.seen_id.load(), id);
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Threads, ClosingTheHandleOfARunningThreadDetachesIt)
{
    Worker w;
    HANDLE t = CreateThread(nullptr, 0, Worker::run, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(CloseHandle(t));
    /* The thread runs on and ends later without the handle. */
    SetEvent(w.go);
    EXPECT_EQ(WaitForSingleObject(w.done, 10000), WAIT_OBJECT_0);
}

DWORD sleep_forever(LPVOID)
{
    Sleep(INFINITE);
    return 0;
}

TEST(Threads, TerminateThreadEndsAThreadAtItsNextWaitWithTheGivenCode)
{
#if defined(__SANITIZE_THREAD__)
    /* ThreadSanitizer does not see the locks a thread takes while a
     * cancellation unwinds it, and reports races that the lock prevents. */
    GTEST_SKIP() << "pthread_cancel is not modelled by ThreadSanitizer";
#endif
    HANDLE t = CreateThread(nullptr, 0, sleep_forever, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(TerminateThread(t, 7));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    /* Terminating a thread that has ended changes nothing. */
    EXPECT_TRUE(TerminateThread(t, 9));
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

DWORD report_last_error(LPVOID arg)
{
    *static_cast<DWORD *>(arg) = GetLastError();
    SetLastError(99);
    return 0;
}

TEST(Threads, LastErrorIsPerThreadAndCreationRejectsBadArguments)
{
    SetLastError(1234);
    DWORD seen = 1;
    HANDLE t = CreateThread(nullptr, 0, report_last_error, &seen, 0, nullptr);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 1234u);

    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, report_last_error, &seen, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Runtime, Time32FollowsTheTestClockAndStrdupCopies)
{
    win32_test_set_time32(1700000000);
    __time32_t out = 0;
    EXPECT_EQ(_time32(&out), 1700000000);
    EXPECT_EQ(out, 1700000000);
    win32_test_clear_time32();
    EXPECT_GT(_time32(nullptr), 1700000000);

    char *copy = _strdup("abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    free(copy);
    EXPECT_EQ(_strdup(nullptr), nullptr);
}

} // namespace
