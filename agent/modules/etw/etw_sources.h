/*
 * etw_sources.h - the capture sources of the ETW capture stand-in, seen
 * from etw.cpp, which owns the session and the capture thread they run on.
 *
 * A source hands every event to a capture_sink.  A live source watches this
 * host's TCP activity and delivers etw_records: type 2 for an outbound
 * (direction 0) or accepted (direction 1) connection, with this host's side
 * as the source and the peer as the destination; type 6 for a new listening
 * socket (type 0, the local address and port).  Addresses and ports are in
 * network byte order.  IPv4 carried by an IPv6 socket (::ffff:a.b.c.d, a
 * dual-stack listener on ::) is delivered as that IPv4 (0.0.0.0 for ::);
 * pure IPv6 goes through deliver6 as an etw_record6 of the same types, and
 * what a source cannot deliver (other protocols, IPv6 from a source that
 * does not deliver it yet) is counted through the sink instead.  The replay
 * source delivers what its file says.
 * A source runs on the capture thread until the sink says its run ends; it
 * never holds a lock while it delivers.
 *
 * deliver() may wait: it holds the event back while the registered
 * module's event ring has no room (etw.cpp), so a source keeps whatever
 * follows in its own buffer meanwhile (the BPF ring buffer, the poll's
 * batch, the replay file).
 *
 * A live source's open() either gives a ready source or null with the
 * reason in `why`, so that "auto" can fall back and say why.
 */
#ifndef CLT_AGENT_ETW_SOURCES_H
#define CLT_AGENT_ETW_SOURCES_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "agent/modules/cap_process/cap_expect.h"
#include "clt_net/etw_record.h"
#include "clt_net/etw_record6.h"

/* Every record handed to the callback is this big (the rest zero), so that
 * a callback may read any record type up to this size in place. */
constexpr size_t kCaptureRecordSize = 64;

/* The 8 carried bytes of a connection record (etw_record.carry, which the
 * module passes unread into net_event_record.carry): the start time of the
 * process that made the connection, in nanoseconds since boot (its
 * leader's start_boottime, which /proc/PID/stat shows in clock ticks), or
 * in clock ticks with kCarryTicks set where only /proc was read;
 * little-endian; 0 where the source cannot tell.  With it the process is
 * named even after its pid was reused (etw.cpp hands it to the process
 * capture, cap_expect.h). */
constexpr uint64_t kCarryTicks = CAP_START_IN_TICKS;
inline void carry_set_start(uint8_t (&carry)[8], uint64_t start_ns)
{
    for (int i = 0; i < 8; i++)
        carry[i] = (uint8_t)(start_ns >> (8 * i));
}

inline uint64_t carry_start(const uint8_t (&carry)[8])
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)carry[i] << (8 * i);
    return v;
}

/* The kinds of event a source finds, as the statistics count them. */
enum class capture_kind { outbound, accepted, listen };
/* Why an event cannot be delivered in a capture record. */
enum class uncarried { ipv6, not_tcp };

/* Where a source puts its events, and how it learns that its run ends. */
struct capture_sink {
    void *ctx;
    /* Waits up to ms; true when the run must end (now or before): the
     * capture was stopped, or a replay is to start over. */
    bool (*wait)(void *ctx, uint32_t ms);
    /* Hands one event of `size` bytes (at most kCaptureRecordSize) to the
     * registered callback, if its type is wanted, waiting for room in the
     * module's ring first.  False when the run must end. */
    bool (*deliver)(void *ctx, int32_t type, const void *record, size_t size);
    /* The same for an IPv6 event, an etw_record6, handed to the IPv6
     * callback; without one it is counted as skipped. */
    bool (*deliver6)(void *ctx, int32_t type, const etw_record6 &record);
    /* Counts an event the record cannot carry. */
    void (*cannot_carry)(void *ctx, capture_kind kind, uncarried why);
    /* Counts events lost in the source's own buffer. */
    void (*lost)(void *ctx, uint64_t count);
    /* Counts runs of the source's kernel programs that the kernel skipped
     * (each may have been an event). */
    void (*skipped)(void *ctx, uint64_t count);
};

/* The IPv6 record of an event whose other fields R holds, with its 16-byte
 * addresses SADDR and DADDR (a listen event's DADDR is all zero). */
inline etw_record6 record6_of(const etw_record &r, const uint8_t *saddr, const uint8_t *daddr)
{
    etw_record6 r6{};
    r6.direction = r.direction;
    r6.pid = r.pid;
    memcpy(r6.saddr, saddr, sizeof r6.saddr);
    r6.sport = r.sport;
    memcpy(r6.daddr, daddr, sizeof r6.daddr);
    r6.dport = r.dport;
    memcpy(r6.carry, r.carry, sizeof r6.carry);
    r6.connect_status = r.connect_status;
    return r6;
}

/* Decimal text of at most `max`, digits only; false otherwise. */
bool parse_decimal(const std::string &text, uint32_t max, uint32_t &out);

/* ---- replay: plays a text file of events (etw_replay.cpp) ---- */

/* Whether a play can start: the file exists, or follow waits for it.
 * Logs a missing file. */
bool replay_can_start(const std::string &path, bool follow);
/* Plays the file from its start until it ends (without follow) or the sink
 * ends the run. */
void replay_run(const std::string &path, bool follow, const capture_sink &sink);

/* ---- netlink: polls the kernel's socket table (NETLINK_SOCK_DIAG) ---- */

/* The sockets (listening and connected, IPv4 and IPv6) one poll keeps
 * track of; the rest of a larger table is not reported in that poll.  The
 * poll period's range is etw.ini's poll_ms in the table of keys. */
constexpr size_t kNetlinkMaxSockets = 262144;

/* The netlink source sees the network namespace of this process only. */
struct netlink_source;
netlink_source *netlink_open(uint32_t poll_ms, std::string &why);
void netlink_run(netlink_source *src, const capture_sink &sink);
void netlink_close(netlink_source *src);

/* ---- ebpf: a CO-RE program reporting through a BPF ring buffer ---- */

/* The ring buffer between the kernel and the capture thread, in bytes
 * (some 100,000 records); the program's wakeup threshold is a sixteenth of
 * it. */
constexpr uint32_t kEbpfRingBytes = 1u << 22;

/* How an accepted connection finds the process that accepted it where the
 * kernel refuses trampolines (etw.ini accept_owner): auto, the listener
 * way (nothing added to system calls; reported when accepted: the
 * accepting process where accept() asks for the peer's address, otherwise
 * the process that listened, where it alone holds the socket, otherwise no
 * process); syscall, a program at
 * the end of every system call (exact when processes share a listening
 * socket); listener, the listener way even where trampolines load. */
enum class accept_owner { auto_way, syscall, listener };

/* netns: 0 watches every network namespace of the host, otherwise only the
 * one with this inode number.  programs() says which program set was
 * loaded and what accepts cost with it, for the log and the statistics. */
struct ebpf_source;
ebpf_source *ebpf_open(uint32_t netns, accept_owner owner, std::string &why);
const std::string &ebpf_programs(const ebpf_source *src);
void ebpf_run(ebpf_source *src, const capture_sink &sink);
void ebpf_close(ebpf_source *src);

#endif
