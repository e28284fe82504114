/*
 * cap_expect.h - what the ETW capture stand-in tells the process-capture
 * stand-in, so that a record names the process that made it even when its
 * pid belongs to another process by the time the module asks.
 *
 * The module asks _query_process_info with a pid alone, on its worker
 * thread, while it hands a record to its handlers.  The capture stand-in's
 * handler comes before the module's own in that list (etw.cpp), and calls
 * cap_expect_process with the record's pid and the start time of the
 * process that made it: the next query for that pid is then answered for
 * that very process, or fails when nothing is known of it any more; a
 * query for another pid, or after a start time of 0 (not known), looks
 * the pid up as before.  One expectation serves one query.
 *
 * cap_process_life tells the lives of the process capture apart: a value
 * that is not 0 from _init_process_info to _free_process_info and differs
 * from one such life to the next.  The module makes its handler list after
 * it starts the process capture and frees the list before it ends it, so
 * an unchanged life means an unchanged list.
 */
#ifndef CLT_AGENT_CAP_EXPECT_H
#define CLT_AGENT_CAP_EXPECT_H

#include <stdint.h>

/* Set in a start time given in clock ticks (/proc/PID/stat field 22) where
 * the nanoseconds are not known. */
#define CAP_START_IN_TICKS (1ull << 63)

extern "C" {
/* start_ns: the process's start time in nanoseconds since boot (the
 * kernel's start_boottime of its leader), or in clock ticks with
 * CAP_START_IN_TICKS set; 0 when not known.  Worker thread only, like
 * every export of the module. */
typedef void (*cap_expect_process_fn)(uint32_t pid, uint64_t start_ns);
typedef uint64_t (*cap_process_life_fn)(void);
}

#define CAP_EXPECT_PROCESS_SYMBOL "cap_expect_process"
#define CAP_PROCESS_LIFE_SYMBOL "cap_process_life"

#endif
