/*
 * etw_stats.h - what the ETW capture stand-in counts about its own work,
 * and the IPC handler set "etw_hdl" that answers with it.
 *
 * The counters are raised on the capture thread and read by the IPC
 * server's thread; they are relaxed atomics, never reset (like the
 * module's own statistics), and so they run on across registrations.  The
 * source's description is set by the registering thread under a lock of
 * its own.  The handler set is registered when this module is loaded and
 * unregistered when it is unloaded.
 *
 * "etw_hdl stats" answers one "key: value" line each:
 *   source, source_reason      the source that runs and why (or "none")
 *   backpressure               on or off, and whether a pacing handler counts
 *   outbound, accepted, listen events the source found, by kind
 *   delivered, refused         offers the callback took / dropped (its filter)
 *   held_back                  events that waited for room in the module's ring
 *   offered_again              events offered again after a refusal for room
 *   lost_ring_full             events refused for room and not offered again
 *                              (backpressure off) or refused twice
 *   lost_own_buffer            events lost in this module's own buffer (the BPF
 *                              ring buffer, a socket without room for its
 *                              connect's owner, the socket-table bound of a poll)
 *   lost_kernel_skipped        runs of the eBPF programs that the kernel skipped
 *                              because the same program already ran on that CPU
 *                              (an interrupt in the middle of it); each may have
 *                              been an event, of any network namespace
 *   ipv6_outbound, ipv6_accepted, ipv6_listen
 *                              pure IPv6 events the source found, by kind;
 *                              delivered through the IPv6 callback and counted
 *                              in delivered, refused, ... like the others
 *   ipv6_skipped               IPv6 events not offered: no IPv6 callback was
 *                              registered, or the source does not deliver them
 *   not_tcp                    events of protocols other than TCP, likewise
 *   dns_listener, dns_...      the DNS listener's counters (etw_dns.h)
 * "etw_hdl status" answers the source line.  Both end with result 0
 * "recv_succ".
 */
#ifndef CLT_AGENT_ETW_STATS_H
#define CLT_AGENT_ETW_STATS_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "agent/modules/etw/etw_sources.h"

struct capture_stats {
    std::atomic<uint64_t> seen[3]{};  /* by capture_kind */
    std::atomic<uint64_t> ipv6[3]{};  /* by capture_kind */
    std::atomic<uint64_t> ipv6_skipped{0};
    std::atomic<uint64_t> not_tcp{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> held_back{0};
    std::atomic<uint64_t> offered_again{0};
    std::atomic<uint64_t> lost_ring_full{0};
    std::atomic<uint64_t> lost_own_buffer{0};
    std::atomic<uint64_t> lost_kernel_skipped{0};
};

extern capture_stats g_capture_stats;

inline void stat_add(std::atomic<uint64_t> &counter, uint64_t n = 1)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

inline std::atomic<uint64_t> &stat_of(std::atomic<uint64_t> (&by_kind)[3], capture_kind kind)
{
    return by_kind[static_cast<int>(kind)];
}

/* What runs and why; "none" with an empty reason when nothing is
 * registered. */
void stats_set_source(const std::string &source, const std::string &reason);
/* How the backpressure works for the current registration. */
void stats_set_backpressure(const std::string &state);

#endif
