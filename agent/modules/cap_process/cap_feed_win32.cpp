/*
 * cap_feed_win32.cpp - cap_feed.h on Windows, where the process-capture
 * stand-in has no process feed: every query checks its process in the
 * system (cap_proc_win32.cpp), as the "proc" feed does on Linux.  The test
 * mode stays, so a test can still make the cache trust what it injects;
 * the records injected are the Linux eBPF program's, which no Windows
 * feed writes, so they are ignored here.
 *
 * State: the feed's kind, on the worker thread like every call here.
 */
#include "agent/modules/cap_process/cap_feed.h"

#include <stdlib.h>

#include <string>

#include "agent/tavbase/tavbase.h"

namespace {

bool g_test_mode = false;
bool g_announced = false;

/* config/cap_process.ini [cap_process] feed: only proc (or auto, which
 * is proc here) runs on Windows; anything else is said once. */
void announce_feed()
{
    if (g_announced)
        return;
    g_announced = true;
    std::string feed = feed_setting();
    if (feed == "proc" || feed == "auto")
        error_output(LOG_INFO, __FILE_NAME__, __LINE__,
                     "cap_process: process feed %sproc runs (Windows: each query asks the system)",
                     feed == "auto" ? "auto: " : "");
    else
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "cap_process: feed = %s cannot run on Windows; proc runs (each query asks the system)",
                     feed.c_str());
}

} // namespace

void feed_start()
{
    if (!g_test_mode)
        announce_feed();
}

void feed_stop()
{
    g_test_mode = false;
    g_announced = false;
}

bool feed_drain(uint64_t)
{
    return g_test_mode;
}

const char *feed_name()
{
    return g_test_mode ? "test" : "proc";
}

void feed_use_test()
{
    g_test_mode = true;
    std::lock_guard<std::mutex> hold(cache_lock());
    cache_new_epoch();
}

void feed_apply_record(const void *, size_t, uint64_t, std::vector<md5_job> *) {}
