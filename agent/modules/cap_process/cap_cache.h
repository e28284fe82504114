/*
 * cap_cache.h - the process-capture stand-in's memory of processes: one
 * record per process, keyed by pid and start time, for running processes
 * and for a while after they end; and the md5 texts and user names that
 * go into them.
 *
 * A record is only ever handed out for the process it was made for: a pid
 * names its newest process (a later start time wins), and an ended process
 * never hides a running one with the same pid.  Two processes of one pid
 * that start in the same clock tick share a key: where the feed gives
 * start times in nanoseconds, the later one takes the record over whole,
 * and the earlier one, ended by then, is kept aside and answered only to a
 * lookup by its nanoseconds (cache_resolve_exact).  Parent links are keys too,
 * so an ancestor chain never runs through a process that merely reused a
 * parent's pid.
 *
 * Records come from the process feed (cap_feed: forks, execs and exits as
 * they happen) and from /proc when a process is asked for that the cache
 * does not know.  "Trusted" lookups come from a running feed and take a
 * record as it is; untrusted ones check the start time and command name in
 * /proc/PID/stat first (one small read).  After the feed lost events, every
 * record made before is checked once more (cache_new_epoch).
 *
 * Bounds (each named in cap_cache.cpp):
 *   CAP_LIVE_MAX      16384 records of running processes; the oldest goes
 *                     first and is read again from /proc when asked for;
 *   CAP_EXITED_MAX    4096 records of ended processes, each kept
 *   CAP_EXITED_KEEP_MS  60 s after its end; the earliest ended goes first;
 *   CAP_DISPLACED_MAX 1024 ended processes kept aside for a same-tick successor;
 *   CAP_MD5_MAX       256 md5 texts, one per executable file;
 *   CAP_USER_MAX      1024 user names, each asked again after
 *   CAP_USER_KEEP_MS  600 s (a renamed or newly added user shows then).
 *
 * Threads: the worker (queries) and the feed thread (events) both take
 * cache_lock(); every function below it is called with the lock held, but
 * cache_open and cache_close (while no feed thread runs) and the clock.
 */
#ifndef CLT_AGENT_CAP_CACHE_H
#define CLT_AGENT_CAP_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/modules/cap_process/cap_proc.h"

/* Where a record's path, command line and executable came from. */
enum image_source : uint8_t {
    IMAGE_KNOWN,       /* read at exec time or from /proc */
    IMAGE_FROM_PARENT, /* forked and not exec'd: the parent's, taken when asked */
    IMAGE_LOST,        /* exec'd into an image nobody could read in time */
};

struct proc_entry {
    uint32_t pid = 0;
    uint64_t start = 0;        /* clock ticks since boot, as /proc/PID/stat */
    uint64_t start_ns = 0;     /* the same in nanoseconds where the feed gave it, else 0 */
    uint32_t ppid = 0;         /* 0: no parent */
    uint64_t parent_start = 0; /* meaningful when parent_known */
    bool parent_known = false;
    bool uid_known = false;
    uint32_t uid = 0;
    image_source image = IMAGE_FROM_PARENT;
    std::string path;          /* fits the record's field */
    std::string cmd_line;      /* fits the record's field */
    exe_identity exe;
    bool exe_known = false;
    bool md5_done = false;     /* md5 holds the answer, which may be "" */
    char md5[PROC_MD5_SIZE] = "";
    char comm[COMM_SIZE] = ""; /* the kernel's command name, for the /proc check */
    bool comm_known = false;
    bool exited = false;
    uint64_t exited_ms = 0;
    uint32_t epoch = 0;        /* the feed epoch in which the record was last right */
    proc_entry *prev = nullptr, *next = nullptr; /* in the live or the exited list */
};

/* An executable whose md5 a thread may compute without the lock. */
struct md5_job {
    uint32_t pid;
    std::string path;
    exe_identity exe;
};

/* The lock, and the state behind it; created by cache_open. */
std::mutex &cache_lock();
void cache_open();
/* Forgets every process record and user name; md5 texts stay. */
void cache_forget_processes();
/* Frees the state (no thread may use it any more). */
void cache_close();

/* The module clock in milliseconds (CLOCK_MONOTONIC_COARSE, which the vDSO
 * answers without a system call), unless a test set it; 0 gives it back. */
uint64_t cache_now_ms();
void cache_set_clock_ms(uint64_t now);

/* Records made before this call are checked against /proc once more. */
void cache_new_epoch();
uint32_t cache_epoch();

/* The feed's news.  now is the module clock (ms); jobs, when given, collects
 * the executables whose md5 is not known yet. */
void cache_fork(const proc_facts &f, uint64_t now);
void cache_exec(const proc_facts &f, uint64_t now, std::vector<md5_job> *jobs);
void cache_exit(uint32_t pid, uint64_t start, uint64_t start_ns, uint64_t now);
/* The newest process of pid ended (a feed that does not give start times). */
void cache_exit_newest(uint32_t pid, uint64_t now);
/* The newest process of pid exec'd into an image that could not be read. */
void cache_image_lost(uint32_t pid);
/* The record of pid's newest process as the cache has it, unchecked. */
proc_entry *cache_newest(uint32_t pid);

/* Drops ended records past CAP_EXITED_KEEP_MS and records over the bounds.
 * The feed's calls above keep the bounds themselves; a query may add a few
 * records (its process and ancestors) over them until its next call here,
 * because it holds records while it adds. */
void cache_expire(uint64_t now);

/* The record of pid's newest process, or null when it has none. */
proc_entry *cache_resolve(uint32_t pid, bool trusted, uint64_t now);
/* The record of the process (pid, start; start_ns where known), running
 * or ended, or null when neither its record nor its process is there any
 * more: never another process's. */
proc_entry *cache_resolve_exact(uint32_t pid, uint64_t start, uint64_t start_ns, bool trusted, uint64_t now);
/* The record of e's parent, or null where the chain ends. */
proc_entry *cache_parent(proc_entry *e, bool trusted, uint64_t now);
/* Fills in what a record lacks before it is handed out: the parent's image
 * for a forked process, and the md5. */
void cache_complete(proc_entry *e, uint64_t now);

/* The md5 of a file by identity, or null; and its storing. */
const char *cache_md5(const exe_identity &id);
void cache_store_md5(const exe_identity &id, const char *md5);
/* The user name of uid, asked once per CAP_USER_KEEP_MS. */
const char *cache_user_name(uint32_t uid, uint64_t now);

/* Counts, for tests and the entry bounds. */
void cache_counts(size_t &live, size_t &exited);

#endif
