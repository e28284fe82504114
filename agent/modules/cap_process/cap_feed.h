/*
 * cap_feed.h - the process feed of the process-capture stand-in: a thread
 * of the module that learns of every fork, exec and exit on the host and
 * keeps the record cache right with it, so that a query needs no /proc.
 *
 * config/cap_process.ini, section [cap_process]:
 *   feed = auto | ebpf | netlink | proc     (default auto)
 *
 *   ebpf     the module's own eBPF program on BTF tracepoints
 *            (cap_exec.bpf.c); records each exec's path, command line,
 *            uid and parent while the process exists, and is read through
 *            memory, so taking its news in costs a query no system call;
 *   netlink  the kernel's process connector; gives pids only, so the feed
 *            reads /proc as each event arrives (a process that exits at
 *            once may be gone by then), and a query takes its news in
 *            with one recv;
 *   proc     no feed: each query checks the start time and command name
 *            in /proc/PID/stat (one small read) and answers only running
 *            processes, as the stand-in always did;
 *   auto     ebpf, else netlink, else proc.
 * The agent log (and standard error) says which feed runs and why.
 *
 * Threads: feed_start, feed_stop and feed_use_test run on the
 * thread that drives the module (the worker); feed_drain runs with
 * cache_lock() held, on the worker or the feed thread.
 */
#ifndef CLT_AGENT_CAP_FEED_H
#define CLT_AGENT_CAP_FEED_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "agent/modules/cap_process/cap_cache.h"

/* The feed config/cap_process.ini asks for, by the table of keys: auto,
 * ebpf, netlink or proc; another value is logged and is auto
 * (cap_feed_setting.cpp). */
std::string feed_setting();
/* Starts the feed config/cap_process.ini asks for, unless one runs. */
void feed_start();
/* Stops the feed and joins its thread; no-op without one. */
void feed_stop();
/* Takes in the events the feed has been given up to now (cache lock held);
 * true when a feed (or a test standing in for one) runs and nothing is
 * left, so that the cache may be trusted without /proc.  A netlink drain
 * takes at most CAP_NETLINK_BATCH datagrams; after a storm that leaves
 * more, the query checks /proc. */
bool feed_drain(uint64_t now);
/* "ebpf", "netlink", "test" or "proc". */
const char *feed_name();
/* Stops the feed; from now on the cache trusts what a test injects. */
void feed_use_test();
/* Applies one record as the eBPF program writes it (cache lock held). */
void feed_apply_record(const void *data, size_t size, uint64_t now, std::vector<md5_job> *jobs);

#endif
