/*
 * time32.cpp - _time32 of the module on Windows (win32_sys.h maps the name
 * here) and its test clock (platform/win32_test.h).  State: the test clock,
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

extern "C" __time32_t clt_time32(__time32_t *out)
{
    int64_t t = g_test_time.load(std::memory_order_relaxed);
    __time32_t now = (__time32_t)(t == kNoTestTime ? _time64(nullptr) : t);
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
