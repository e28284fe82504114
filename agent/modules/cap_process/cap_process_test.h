/*
 * cap_process_test.h - entry points of zel_cap_process.4.so for tests and
 * benchmarks only: a fake feed that applies records a test writes (with
 * its own pids and start times), a clock the test sets, and a look at the
 * cache.  The module and the agent never include this header; each name is
 * looked up with dlsym.
 *
 * Records are the ones of cap_event.h, as the eBPF program writes them:
 * cap_task_event for forks and exits, cap_exec_event for execs, start times
 * in nanoseconds since boot.
 */
#ifndef CLT_AGENT_CAP_PROCESS_TEST_H
#define CLT_AGENT_CAP_PROCESS_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "agent/modules/cap_process/cap_event.h"

extern "C" {
/* Stops the running feed; until _free_process_info the cache is kept by
 * cap_test_inject alone and trusted as a feed's would be. */
typedef void (*cap_test_use_fake_feed_fn)(void);
/* Applies one record as if the feed had read it. */
typedef void (*cap_test_inject_fn)(const void *record, size_t size);
/* Sets the module clock (ms); 0 gives the real one back. */
typedef void (*cap_test_set_clock_ms_fn)(uint64_t now_ms);
/* Forgets every process record and user name (md5 texts are kept), as if
 * nothing had been asked yet. */
typedef void (*cap_test_forget_fn)(void);
/* Records of running and of ended processes in the cache. */
typedef void (*cap_test_counts_fn)(size_t *live, size_t *exited);
/* The next COUNT calls of _pop_process_info answer null, whatever the
 * query prepared (a module that has no record to hand out). */
typedef void (*cap_test_fail_pops_fn)(int count);
/* The feed that runs: "ebpf", "netlink", "proc" or "test". */
typedef const char *(*cap_test_feed_name_fn)(void);
}

#endif
