/*
 * core_support.h - what the module-core tests share: a log capture that sees
 * every line the module writes, a fake switch block that a test sets
 * directly, a bounded wait for something another thread does, and the
 * capture counters an event raises.
 */
#ifndef CLT_TESTS_CORE_SUPPORT_H
#define CLT_TESTS_CORE_SUPPORT_H

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "clt_net/switch_block.h"
#include "src/stats.h"

#include "tests/support/log_capture.h"

/* The counters a captured event may raise, as a difference of two looks. */
struct Counts {
    uint64_t default_filter, tcp_cnt, tcp_act, tcp_lis, total;
    static Counts now()
    {
        return {g_stats.default_filter.load(), g_stats.tcp_cnt_cap.load(),
                g_stats.tcp_act_cap.load(), g_stats.tcp_lis_cap.load(), g_stats.total_cap.load()};
    }
    Counts operator-(const Counts &o) const
    {
        return {default_filter - o.default_filter, tcp_cnt - o.tcp_cnt, tcp_act - o.tcp_act,
                tcp_lis - o.tcp_lis, total - o.total};
    }
    bool operator==(const Counts &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Counts &c)
{
    return os << "{default_filter " << c.default_filter << ", tcp_cnt " << c.tcp_cnt
              << ", tcp_act " << c.tcp_act << ", tcp_lis " << c.tcp_lis << ", total " << c.total
              << "}";
}


/* Polls until done() or the bound; true when done() held. */
inline bool wait_until(const std::function<bool()> &done, int bound_ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* A switch block that the module reads in place instead of the module-switch
 * module's.  Fields are written whole, as the module reads them. */
struct FakeSwitches {
    alignas(8) unsigned char block[sizeof(switch_block)] = {};

    void set16(size_t offset, int16_t v)
    {
        std::atomic_ref<int16_t>(*reinterpret_cast<int16_t *>(block + offset))
            .store(v, std::memory_order_relaxed);
    }
    void set_layout(int32_t v)
    {
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(block + SWITCH_OFF_LAYOUT))
            .store(v, std::memory_order_relaxed);
    }
    /* Valid, layout 0, the three switches as given. */
    void set(int16_t netinfo, int16_t dns, int16_t etw)
    {
        set16(SWITCH_OFF_VALID, 1);
        set16(SWITCH_OFF_NETINFO_A, netinfo);
        set16(SWITCH_OFF_DNS_A, dns);
        set16(SWITCH_OFF_ETW_A, etw);
    }
};

#endif
