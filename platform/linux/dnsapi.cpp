/*
 * dnsapi.cpp - DNSAPI.so, the stand-in for the DNS client's library that
 * the module opens with LoadLibraryW("DNSAPI.dll"): it lists the resolver
 * cache (DnsGetCacheDataTable) and frees what that list hands out
 * (DnsApiFree).  The cache itself lives in libclt_win32
 * (dns_cache_internal.h, dns_cache.cpp), so DnsQuery_W and this list see
 * the same records.
 * Loading the library starts the listener that adds the answers to the
 * DNS queries this host sends to that cache (dns_listener.h): the module loads it at
 * start-up, long before its first listing, and the answers that arrive in
 * between must not be missed.  Each listing first takes in the answers
 * still queued for the listener: the connection that follows a lookup may
 * reach the module before the listener's thread has woken.
 */
#include <stdlib.h>

#include "platform/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/win32.h"

/*
 * One entry per distinct name and type of the cache, newest first and
 * bounded (clt_dns_cache_keys), with wDataLength and wExtraType 0
 * (clt_dns_cache_table).
 * TRUE with *first null for an empty cache, including a missing cache
 * file; FALSE when the cache file exists but cannot be read, or memory runs
 * out.
 */
extern "C" BOOL DnsGetCacheDataTable(DNS_CACHE_ENTRY **first)
{
    if (!first) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *first = nullptr;
    clt_dns_live_start();
    clt_dns_live_take_queued(); /* answers received but not yet handled */
    return clt_dns_cache_table(first);
}

/* Frees one entry or one entry's name; null is harmless. */
extern "C" void DnsApiFree(void *data) { free(data); }
