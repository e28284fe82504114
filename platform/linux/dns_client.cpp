/*
 * dns_client.cpp - DnsQuery_W and DnsFree of platform/win32.h on Linux,
 * answering from the resolver cache (dns_cache.cpp).  No state of its own.
 */
#include "platform/dns_cache_internal.h"
#include "platform/win32.h"

extern "C" DNS_STATUS DnsQuery_W(LPCWSTR name, WORD type, DWORD, void *, DNS_RECORDW **results, void *)
{
    return clt_dns_query(name, type, results);
}

extern "C" void DnsFree(void *data, DNS_FREE_TYPE free_type)
{
    clt_dns_free(data, free_type);
}
