/*
 * dnsapi_win32.cpp - DNSAPI.dll, the stand-in for the DNS client's library
 * on Windows: DnsQuery_W and DnsFree, which the module imports, and
 * DnsGetCacheDataTable and DnsApiFree, which it looks up by name, all
 * answering from the resolver cache file of dns_cache.cpp, in the format
 * the Linux stand-in reads.  Nothing is sent onto the network and no DNS
 * answer is watched here.  Wine has a DNSAPI.dll of its own without
 * DnsApiFree; the tests run with this one in its place
 * (WINEDLLOVERRIDES=dnsapi=n,b).  Whatever else a process loads then
 * finds this DNSAPI.dll too: Wine's GetAdaptersAddresses asks it for the
 * resolver's configuration (DnsQueryConfig), which the stand-in does not
 * have, and says so.  No state of its own.
 *
 * platform/win32.h maps the name DnsQuery_W to the module's wrapper; here
 * the name is the system's, with the system's signature.
 */
#include "platform/dns_cache_internal.h"
#include "platform/win32.h"

#undef DnsQuery_W

#include <stdlib.h>

extern "C" __declspec(dllexport) DNS_STATUS WINAPI DnsQuery_W(PCWSTR name, WORD type, DWORD, PIP4_ARRAY,
                                                              PDNS_RECORD *results, PVOID *)
{
    return clt_dns_query(name, type, reinterpret_cast<DNS_RECORDW **>(results));
}

extern "C" __declspec(dllexport) VOID WINAPI DnsFree(PVOID data, DNS_FREE_TYPE free_type)
{
    clt_dns_free(data, free_type);
}

/* One entry per distinct name and type of the cache, in the order and
 * within the bounds of clt_dns_cache_keys. */
extern "C" __declspec(dllexport) BOOL WINAPI DnsGetCacheDataTable(DNS_CACHE_ENTRY **first)
{
    if (!first) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return clt_dns_cache_table(first);
}

/* Frees one entry or one entry's name; null is harmless. */
extern "C" __declspec(dllexport) VOID WINAPI DnsApiFree(PVOID data)
{
    free(data);
}

/* The stand-in keeps no resolver configuration (servers, suffixes): every
 * question about it is answered "none", and nothing is written. */
extern "C" __declspec(dllexport) DNS_STATUS WINAPI DnsQueryConfig(DNS_CONFIG_TYPE, DWORD, PWSTR, PVOID, PVOID,
                                                                  PDWORD length)
{
    if (length)
        *length = 0;
    return DNS_ERROR_NO_DNS_SERVERS;
}
