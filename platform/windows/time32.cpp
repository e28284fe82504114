/*
 * time32.cpp - _time32 of the module on Windows (win32_sys.h maps the name
 * here): msvcrt.dll's _time32, or the test clock (platform/win32_test.h).  State: the test clock,
 * an atomic any thread may read.
 */
#include "platform/win32.h"
#include "platform/win32_test.h"

#include <atomic>

namespace {

/* The time a test set, or kNoTestTime for the system's clock. */
constexpr int64_t kNoTestTime = INT64_MIN;
std::atomic<int64_t> g_test_time{kNoTestTime};

} // namespace

/* From here on the name is msvcrt.dll's own function again (time.h
 * declares it; msvcrt_time32.def gives the import). */
#undef _time32

extern "C" __time32_t clt_time32(__time32_t *out)
{
    int64_t t = g_test_time.load(std::memory_order_relaxed);
    __time32_t now = t == kNoTestTime ? _time32(nullptr) : (__time32_t)t;
    if (out)
        *out = now;
    return now;
}

extern "C" void win32_test_set_time32(int32_t now)
{
    g_test_time.store(now, std::memory_order_relaxed);
}

extern "C" void win32_test_clear_time32(void)
{
    g_test_time.store(kNoTestTime, std::memory_order_relaxed);
}
