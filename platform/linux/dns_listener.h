/*
 * dns_listener.h - the live part of the DNS client stand-in: a thread that
 * watches the DNS queries this host sends and the answers it receives, and
 * adds the A, AAAA and CNAME records of each answer to a query of its own
 * (dns_queries.h) to the resolver cache (clt_dns_cache_add), where
 * DnsGetCacheDataTable and DnsQuery_W find them beside the cache file.
 * Every other answer is counted by why it was dropped.
 *
 * It lives in DNSAPI.so: loading the library starts it (and the first
 * DnsGetCacheDataTable, should that come first), unloading it stops it.
 * config/dns_client.ini, read once when it starts, says whether it runs
 * ([dns_client] live = 0 | 1, default 1) and how long a learnt record is
 * kept at least (ttl_floor, seconds).  Without CAP_NET_RAW it says so once
 * on stderr and the cache file alone is served.
 */
#ifndef CLT_PLATFORM_LINUX_DNS_LISTENER_H
#define CLT_PLATFORM_LINUX_DNS_LISTENER_H

#include <stddef.h>
#include <stdint.h>

/* What the listener has seen since it started (it never resets them). */
struct clt_dns_live_counters {
    uint64_t running;     /* 1 while the listener thread watches */
    uint64_t answers;     /* answers to this host's queries parsed, with records to learn or without */
    uint64_t records;     /* A, AAAA and CNAME records added to the cache */
    uint64_t malformed;   /* dropped: broken IPv4/UDP/DNS, or cut short */
    uint64_t truncated;   /* dropped: answers to a query with the TC bit set */
    uint64_t refused;     /* records the cache refused (bad names or values) */
    uint64_t queries;     /* queries this host sent */
    uint64_t unsolicited; /* dropped: answers no query waits for on their addresses and ports */
    uint64_t mismatched;  /* dropped: answers whose id or question no waiting query has */
    uint64_t lost;        /* packets the kernel dropped, the listener's buffer full */
};

/* What config/dns_client.ini says. */
struct clt_dns_client_config {
    int live;           /* 1: watch DNS answers */
    uint32_t ttl_floor; /* a learnt record is kept at least this many seconds */
    char problem[200];  /* why (part of) the file was not taken, or "" */
};

/* Limits: addresses taken from one answer, the size of a frame read, the
 * packets one call of clt_dns_live_take_queued handles (the thread takes
 * the rest), the ttl_floor before the file is read (dns_client.ini's
 * default in the table of keys, which has its range) and the largest
 * dns_client.ini read (a larger one is refused whole). */
constexpr int kDnsLiveMaxAddrs = 64;
constexpr size_t kDnsLiveFrameBytes = 65536;
constexpr int kDnsLiveMaxBatch = 1024;
constexpr uint32_t kDnsLiveDefaultTtlFloor = 60;
constexpr size_t kDnsClientIniMaxBytes = 65536;
/* The receive buffer the listener asks for: room for a burst of some
 * thousands of answers while its thread is not scheduled. */
constexpr int kDnsLiveSocketBufferBytes = 8 << 20;

extern "C" {
/* The counters so far; exported by DNSAPI.so for tests and diagnostics. */
void clt_dns_live_stats(clt_dns_live_counters *out);

/* Reads a dns_client.ini into *out: 0 when it was read, 1 when there is
 * no such file, -1 when it cannot be used (not a regular file, larger than
 * kDnsClientIniMaxBytes, unreadable).  Every setting that is missing, or
 * whose value is not valid, takes what the table of keys
 * (agent/host/config_keys.h) says, its default as a rule (live 1,
 * ttl_floor 60); out->problem then says what was wrong.  The last of a
 * repeated key counts.
 * Exported for tests. */
int clt_dns_client_read_config(const char *path, clt_dns_client_config *out);

/* Tests: while held, the listener thread reads nothing, so that answers
 * stay queued on its socket until clt_dns_live_take_queued takes them. */
void clt_dns_live_test_hold(int hold);

/* Tests and benchmarks: hands one packet to the listener as if its socket
 * had read it (clt_dns_live_handle_packet, under the listener's lock). */
int clt_dns_live_test_packet(const uint8_t *packet, size_t size, int outgoing);

/* Tests: the milliseconds clock of the query window (monotonic by
 * default); a negative value restores it.  Moving it on by
 * kDnsQueryWindowMs forgets every waiting query. */
void clt_dns_live_test_set_clock_ms(int64_t ms);
}

/* Starts the listener once per load of the library (later calls do
 * nothing); safe from any thread. */
void clt_dns_live_start(void);

/* Handles, on the calling thread, the answers that have reached the
 * listener's socket and are still queued there (at most kDnsLiveMaxBatch),
 * so that a listing of the cache includes every answer received before it.
 * Nothing when the listener does not run. */
void clt_dns_live_take_queued(void);

/* Handles one IPv4 or IPv6 packet as the listener reads it (IP header first),
 * OUTGOING when this host sent it: a query it sent is remembered; an
 * answer it received is learnt when it answers one (1 records added, 0
 * nothing to learn), and otherwise dropped and counted by kind (-1:
 * malformed, truncated, unsolicited, mismatched).  0 for anything else.
 * Records are kept for their TTL, or for the ttl_floor when that is
 * longer.  Caller holds the listener's lock, or is its only user. */
int clt_dns_live_handle_packet(const uint8_t *packet, size_t size, bool outgoing);

#endif
