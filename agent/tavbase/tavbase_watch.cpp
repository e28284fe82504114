/*
 * tavbase_watch.cpp - looking at a settings file at most once in a while.
 *
 * A stand-in that re-reads its settings when they change (upload, host
 * state) asks on every report whether its file changed, and each look is a
 * stat of a path, about as costly as the report's own write.  Looking once
 * per interval of the monotonic clock bounds that to a few a second while
 * a change is still seen promptly.  The clock is the real one, not the
 * base library's test clock, which tests freeze; a test that writes a file
 * and wants the very next call to see it says so through
 * tavbase_test_forget_file_looks.
 *
 * The stamp belongs to its caller, who guards it; the epoch is the only
 * state shared between threads.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"

#include <string.h>

#include <atomic>
#include <chrono>

namespace {

/* Raised by a test to make every stamp look again. */
std::atomic<uint64_t> g_look_epoch{1};

uint64_t monotonic_ms()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

extern "C" int tav_file_changed_every(tav_file_stamp *stamp, const char *path, uint32_t interval_ms)
{
    const uint64_t now = monotonic_ms();
    const uint64_t epoch = g_look_epoch.load(std::memory_order_acquire);
    if (stamp->seen && stamp->looked_epoch == epoch && now - stamp->looked_ms < interval_ms &&
        path && strncmp(stamp->path, path, sizeof stamp->path) == 0)
        return 0;
    /* After the look: tav_file_changed rewrites the whole stamp. */
    const int changed = tav_file_changed(stamp, path);
    stamp->looked_ms = now;
    stamp->looked_epoch = epoch;
    return changed;
}

extern "C" void tavbase_test_forget_file_looks(void)
{
    g_look_epoch.fetch_add(1, std::memory_order_acq_rel);
}
