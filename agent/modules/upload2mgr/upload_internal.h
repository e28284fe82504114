/*
 * upload_internal.h - what the files of the upload stand-in share.
 *
 *   upload2mgr.cpp       the upload call: one report, one line of the active
 *                        segment K.jsonl
 *   upload_bound.cpp     the spool's bounds: rotation into numbered segments,
 *                        the byte bound, the age bound, the free-space floor
 *   upload_stats.cpp     the counters and the IPC handler set "upl_hdl"
 *   upload_forward*.cpp  the forwarder to a syslog collector (a thread of
 *                        its own; upload_forward_none.cpp where there is
 *                        none)
 *   upload_spool_os.h    what a spool file asks of the system
 *
 * g_upload_lock guards the spool: every write, rotation and removal, and
 * the bound's picture of the folder.  The counters are atomics, read by the
 * IPC thread without the lock.
 */
#ifndef CLT_AGENT_UPLOAD_INTERNAL_H
#define CLT_AGENT_UPLOAD_INTERNAL_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/tavbase/tavbase.h"

extern std::mutex g_upload_lock;

/* ---- bounds (upload_bound.cpp), config/upload2mgr.ini [spool] ------------ */

struct spool_limits {
    uint64_t max_bytes = 256ull << 20;      /* max_bytes: every segment together */
    uint64_t segment_bytes = 16ull << 20;   /* segment_bytes: the active rotates past this */
    uint64_t max_age_s = 7 * 24 * 3600;     /* max_age: 0 keeps reports for ever */
    uint64_t min_free_bytes = 64ull << 20;  /* min_free_bytes: the file system's floor */
};
/* The limits as [spool] of INI gives them (null: the defaults), each within
 * its range; a value out of range or unreadable keeps the default and is
 * logged. */
spool_limits bound_limits_from(ini_file *ini);
/* Takes LIMITS for the reports to come.  Under g_upload_lock. */
void bound_set_limits(const spool_limits &limits);

/* Before a line of LENGTH bytes goes to the spool folder DIR: makes room by
 * removing the oldest numbered segments when the byte bound or the floor
 * needs it, and those past the age bound.  False when the file system stays
 * below its floor: the report is not written (and counted as dropped).
 * Under g_upload_lock. */
bool bound_admit(const char *dir, uint64_t length, uint64_t now_ms);
/* LENGTH bytes were appended to the active segment of KIND. */
void bound_wrote(int32_t kind, uint64_t length);
/* Whether the active segment of KIND, SIZE bytes, first written at
 * STARTED_MS, is due to rotate. */
bool bound_due(int64_t size, uint64_t started_ms, uint64_t now_ms);
/* Renames the active segment of KIND (closed by the caller) to the next
 * number.  False when it cannot (logged); the caller goes on with it. */
bool bound_rotate(const char *dir, int32_t kind);

/* ---- statistics (upload_stats.cpp) ---------------------------------------- */

struct upload_stats {
    std::atomic<uint64_t> spool_bytes{0}, spool_segments{0}, spool_limit_bytes{0};
    std::atomic<uint64_t> spool_dropped{0}, spool_write_errors{0};
    std::atomic<uint64_t> collector_sent_reports{0}, collector_sent_bytes{0};
    std::atomic<uint64_t> collector_reconnects{0}, collector_backlog_bytes{0};
};
extern upload_stats g_upload_stats;

inline void upload_stat_add(std::atomic<uint64_t> &c, uint64_t n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}

/* ---- the forwarder (upload_forward*.cpp) ---------------------------------- */

/* Starts, reconfigures or stops the forwarder after [collector] of INI
 * (null: none) was read.  Under g_upload_lock. */
void forward_configure(ini_file *ini, const char *spool_dir);
/* A line was appended to the spool. */
void forward_wake(void);
/* How far the collector has taken the segment NUMBER (0: active) of KIND,
 * the file (DEV, INO): -1 not at all (or no forwarder), the offset of the
 * first byte not taken, or INT64_MAX for all of it. */
int64_t forward_taken(int32_t kind, uint64_t number, uint64_t dev, uint64_t ino);
/* "off", "connecting", "connected" or "down", and the last error (empty
 * when none). */
void forward_state(std::string *state, std::string *error);

#endif
