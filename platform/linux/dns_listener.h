/*
 * dns_listener.h - the live part of the DNS client stand-in: a thread that
 * watches the DNS answers this host receives and adds their A and CNAME
 * records to the resolver cache (clt_dns_cache_add), where
 * DnsGetCacheDataTable and DnsQuery_W find them beside the cache file.
 *
 * It lives in DNSAPI.so: loading the library starts it (and the first
 * DnsGetCacheDataTable, should that come first), unloading it stops it.  config/dns_client.ini
 * ([dns_client] live = 0 | 1, default 1) turns it off.  Without CAP_NET_RAW
 * it says so once on stderr and the cache file alone is served.
 */
#ifndef CLT_PLATFORM_LINUX_DNS_LISTENER_H
#define CLT_PLATFORM_LINUX_DNS_LISTENER_H

#include <stddef.h>
#include <stdint.h>

/* What the listener has seen since it started (it never resets them). */
struct clt_dns_live_counters {
    uint64_t running;   /* 1 while the listener thread watches */
    uint64_t answers;   /* DNS answers parsed, with A records or without */
    uint64_t records;   /* A and CNAME records added to the cache */
    uint64_t malformed; /* dropped: broken IPv4/UDP/DNS, or cut short */
    uint64_t truncated; /* dropped: answers with the TC bit set */
    uint64_t refused;   /* records the cache refused (full, or bad names) */
};

/* Limits: A records taken from one answer, and the size of a frame read. */
constexpr int kDnsLiveMaxAddrs = 64;
constexpr size_t kDnsLiveFrameBytes = 65536;

extern "C" {
/* The counters so far; exported by DNSAPI.so for tests and diagnostics. */
void clt_dns_live_stats(clt_dns_live_counters *out);
}

/* Starts the listener once per load of the library (later calls do
 * nothing); safe from any thread. */
void clt_dns_live_start(void);

/* Handles one IPv4 packet as the listener reads it (IP header first):
 * 1 records added, 0 ignored (not a DNS answer with A records), -1 dropped
 * as malformed or truncated.  Raises the counters. */
int clt_dns_live_handle_packet(const uint8_t *packet, size_t size);

#endif
