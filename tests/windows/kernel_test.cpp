/*
 * kernel_test.cpp - what the module relies on of Windows' events, waits,
 * threads, text conversions and clock, checked on the system itself (Wine
 * in CI).  The Linux platform layer promises the same behaviour; these
 * tests keep the two honest about each other.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

/* True once cond() holds; false when it still does not after 10 s. */
template <class Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        Sleep(10);
    }
    return cond();
}

TEST(WindowsEvents, AutoResetEventStartsClearAndKeepsOneSignalForOneWait)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e)); /* signalled or not: sets do not add up */
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(e));
}

struct Waiters {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};

    static DWORD WINAPI wait_once(LPVOID arg)
    {
        auto *w = static_cast<Waiters *>(arg);
        DWORD r = WaitForSingleObject(w->event, 10000);
        if (r == WAIT_OBJECT_0)
            w->released++;
        return r;
    }
};

/* Whether a waiter is already blocked or arrives after the set, each set
 * hands the event to exactly one of them: the ring's consumer is never
 * woken twice by one record, nor left asleep by a set. */
TEST(WindowsEvents, EachSetReleasesExactlyOneWaiter)
{
    Waiters w;
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3; i++)
        threads.push_back(CreateThread(nullptr, 0, Waiters::wait_once, &w, 0, nullptr));
    ASSERT_TRUE(SetEvent(w.event));
    ASSERT_TRUE(eventually([&] { return w.released == 1; }));
    Sleep(50); /* room for a wrong second release to show */
    EXPECT_EQ(w.released, 1);
    ASSERT_TRUE(SetEvent(w.event));
    ASSERT_TRUE(eventually([&] { return w.released == 2; }));
    ASSERT_TRUE(SetEvent(w.event));
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(w.released, 3);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
    CloseHandle(w.event);
}

TEST(WindowsEvents, TimedWaitEndsWithWaitTimeout)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 50), WAIT_TIMEOUT);
    /* The system's timer resolution may end a wait a little early. */
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    CloseHandle(e);
}

TEST(WindowsEvents, NullHandleFailsWithInvalidHandle)
{
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
}

DWORD WINAPI wait_then_return(LPVOID arg)
{
    WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
    return 42;
}

/* Says it runs (on the event ARG), then blocks for good. */
DWORD WINAPI sleep_forever(LPVOID started)
{
    SetEvent(static_cast<HANDLE>(started));
    Sleep(INFINITE);
    return 0;
}

TEST(WindowsThreads, HandleIsSignalledWithTheExitCodeWhenTheThreadEnds)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, wait_then_return, go, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
    CloseHandle(go);
}

/* The module ends a worker thread that does not stop in time this way. */
TEST(WindowsThreads, TerminateThreadEndsABlockedThreadWithTheGivenCode)
{
    /* Not before the thread runs its own code: a thread still starting
     * holds the loader lock (its DLL notifications), and ending it there
     * would leave the lock held, hanging the next LoadLibrary of the
     * process. */
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(started, nullptr);
    HANDLE t = CreateThread(nullptr, 0, sleep_forever, started, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0);
    CloseHandle(started);
    EXPECT_TRUE(TerminateThread(t, 7));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
}

/* ---- text ---------------------------------------------------------------- */

struct NarrowCase {
    unsigned code_page;
    const wchar_t *wide;
    std::string narrow; /* terminator included */
};

TEST(WindowsText, WideToNarrowConvertsTheWholeTerminatedText)
{
    const NarrowCase cases[] = {
        {CP_UTF8, L"example.com", std::string("example.com", 12)},
        {CP_UTF8, L"b\u00fccher.de", std::string("b\xc3\xbc" "cher.de", 11)},
        {CP_UTF8, L"\U0001F600", std::string("\xf0\x9f\x98\x80", 5)},
        {CP_UTF8, L"", std::string("", 1)},
        /* The module converts resolver names to the ANSI code page; for the
         * ASCII names DNS carries it is the same text on every system. */
        {CP_ACP, L"www.example.com", std::string("www.example.com", 16)},
    };
    for (const auto &c : cases) {
        char out[64];
        int needed = WideCharToMultiByte(c.code_page, 0, c.wide, -1, nullptr, 0, nullptr, nullptr);
        int n = WideCharToMultiByte(c.code_page, 0, c.wide, -1, out, (int)sizeof out, nullptr,
                                    nullptr);
        EXPECT_EQ(needed, (int)c.narrow.size()) << c.narrow;
        ASSERT_EQ(n, (int)c.narrow.size()) << c.narrow;
        EXPECT_EQ(std::string(out, (size_t)n), c.narrow);
    }
}

TEST(WindowsText, ShortBufferAndInvalidInputFailWithTheirErrors)
{
    char small[4];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"example.com", -1, small, (int)sizeof small,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    wchar_t wide[8];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xc3\x28", -1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

/* ---- what platform/win32.h adds --------------------------------------------- */

TEST(WindowsSeam, Time32ReadsTheSystemClock)
{
    __time32_t out = 0;
    __time32_t now = _time32(&out);
    EXPECT_EQ(out, now);
    EXPECT_LE(std::abs((long long)now - (long long)time(nullptr)), 1);
    EXPECT_GT(now, 1700000000); /* after November 2023 */
}

} // namespace
