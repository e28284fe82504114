/*
 * dns_cache_internal.h - the resolver cache behind the DNS client stand-in
 * (Linux: DnsQuery_W in libclt_win32, DnsGetCacheDataTable in DNSAPI.so;
 * Windows: all of them in DNSAPI.dll), dns_cache.cpp.
 *
 * The cache has two parts, one lock:
 *  - the cache file, one record a line, `NAME TYPE VALUE`, at
 *    "@/../var/cache/dns_cache.txt" or where DNSAPI_CACHE_FILE says.  It is
 *    re-read when its identity (path, device, inode, size, modification and
 *    change time with nanoseconds) changes; its records never expire.  Only
 *    a regular file is read: anything else there makes the cache unreadable
 *    (-1 below) and is never opened, so it cannot block a reader.
 *  - live records added with clt_dns_cache_add (for DNS answers seen on the
 *    wire); each expires when its TTL has run out.  At most
 *    kDnsCacheMaxLiveRecords are kept: a new record then pushes out the one
 *    added or renewed longest ago, so that a flood of answers costs the
 *    oldest names, never the newest.
 * Names compare case-insensitively in ASCII, as DNS does; records keep the
 * name as written.  Names are UTF-8 here.
 */
#ifndef CLT_PLATFORM_DNS_CACHE_INTERNAL_H
#define CLT_PLATFORM_DNS_CACHE_INTERNAL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/win32.h"

/* Limits: records kept from the file (later lines are ignored), the
 * longest line of the file in bytes (a record's two names of 255
 * characters fit with room to spare; a longer line is skipped), live
 * records kept at once (the oldest give way to new ones), the longest name
 * in characters, and the CNAME hops an A query follows.
 * And what one listing of the cache holds at most (clt_dns_cache_keys):
 * the module keeps 512 names by IPv4 address and empties its table
 * whenever it grows past that, so a listing whose A entries carry more
 * addresses than kDnsCacheListMaxAddrs would only make it throw away what
 * it just stored; the AAAA entries have a budget of the same size, and
 * kDnsCacheListMaxEntries bounds the entries of every type together (each
 * costs the module one query). */
constexpr size_t kDnsCacheMaxFileRecords = 65536;
constexpr size_t kDnsCacheMaxLineBytes = 4096;
constexpr size_t kDnsCacheMaxLiveRecords = 4096;
constexpr size_t kDnsCacheMaxNameChars = 255;
constexpr int kDnsCacheMaxCnameHops = 8;
constexpr size_t kDnsCacheListMaxAddrs = 512;
constexpr size_t kDnsCacheListMaxEntries = 2048;

struct DnsCacheRecord {
    std::string name;   /* as written in the file or given to add */
    uint16_t type = 0;  /* DNS_TYPE_* */
    uint32_t ipv4 = 0;  /* A: the address, network byte order */
    uint8_t ipv6[16] = {}; /* AAAA: the address, network byte order */
    std::string host;   /* CNAME, NS, PTR: the host name; other types: the value text */
    uint32_t ttl = 0;   /* live records: seconds left; file records: 0 (they never expire) */
};

struct DnsCacheKey {
    std::string name; /* as first written */
    uint16_t type = 0;
};

/* The records of `name` and `type`: the file's in file order, then the live
 * ones in the order they were added.  For type A on a name without A records
 * it follows the CNAME chain (at most kDnsCacheMaxCnameHops hops, a loop
 * ends it) and answers the CNAME records of the chain followed by the A
 * records of its end; a chain that ends without A records answers nothing.
 * 0, or -1 when the cache file exists but cannot be read (out is empty). */
int clt_dns_cache_query(const std::string &name, uint16_t type, std::vector<DnsCacheRecord> &out);

/* One key per distinct (name, type), what the module most likely needs
 * first: the live ones newest first (by when their record was added or
 * last renewed), then the file's in file order.  Bounded as a whole: A
 * keys are listed while the addresses they carry (file and live records
 * together) stay within kDnsCacheListMaxAddrs, AAAA keys likewise, and no
 * more than kDnsCacheListMaxEntries keys in all; a key that does not fit
 * its budget ends the listing of its type.  An A or AAAA key whose every
 * address a newer live key carries is left out: the module keeps the name
 * stored last for an address, which would be the older one.  (The file's
 * keys, in file order, give way only to live keys: there the later line
 * is the one meant to win.)  So a listing costs the same
 * however many records a flood left behind.  0, or -1 when the cache file
 * exists but cannot be read.  A missing file is an empty file. */
int clt_dns_cache_keys(std::vector<DnsCacheKey> &out);

/* Adds a live record: `value` is dotted IPv4 text for A, IPv6 text for
 * AAAA, a host name for CNAME, NS and PTR, any text for the other types.
 * The same name, type and value again renews the TTL and makes the record
 * the newest.  A TTL of 0 keeps nothing (0 is returned).  A full live cache
 * forgets its oldest record to make room.  0, or -1 for bad input. */
int clt_dns_cache_add(const char *name, uint16_t type, const char *value, uint32_t ttl);

/* Forgets every live record. */
void clt_dns_cache_clear_live(void);

/* Tests: the seconds clock of live-record expiry (monotonic by default);
 * a negative value restores the real clock. */
void clt_dns_cache_test_set_now(int64_t seconds);

/* The record type a type text names (case-insensitive), or 0. */
uint16_t clt_dns_type_from_text(const char *text);

/* ---- the answers, as the DNS client's functions hand them out ---- */

/* What DnsQuery_W answers for NAME and TYPE from the cache: 0 with the
 * records in *results (one allocation each, its texts inside it), or
 * DNS_INFO_NO_RECORDS, DNS_ERROR_RCODE_SERVER_FAILURE (the cache file
 * cannot be read), ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY. */
DNS_STATUS clt_dns_query(const WCHAR *name, WORD type, DNS_RECORDW **results);
/* DnsFree: a record list (DnsFreeRecordList) or one block. */
void clt_dns_free(void *data, int free_type);
/* DnsGetCacheDataTable's list: one entry per distinct name and type, in
 * the order of clt_dns_cache_keys, each entry and its name allocated on
 * their own (freed one by one with free).  FALSE, with the last error set,
 * when the cache file cannot be read or memory runs out. */
BOOL clt_dns_cache_table(DNS_CACHE_ENTRY **first);

#endif
