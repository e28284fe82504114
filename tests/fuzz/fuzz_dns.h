/*
 * fuzz_dns.h - what the two DNS targets share: the resolver cache as the
 * module reads it (the list of DnsGetCacheDataTable, then DnsQuery_W for
 * each entry), checked against the promises of dns_cache_internal.h, and a
 * quiet installation for DNSAPI's listener.
 *
 * Loading the listener (dns_listener.cpp) starts a thread that watches
 * this host's DNS answers, unless config/dns_client.ini says live = 0.  A
 * target that fed it real traffic would not be repeatable, so
 * fuzz_dns_quiet_home.cpp points the agent directory at a scratch
 * installation with live = 0 before any static object of the program is
 * built.
 */
#ifndef CLT_TESTS_FUZZ_DNS_H
#define CLT_TESTS_FUZZ_DNS_H

#include <string>

#include "platform/win32.h"
#include "tests/fuzz/fuzz_support.h"

/* DNSAPI.so's two exports (dnsapi.cpp), compiled into the target. */
extern "C" BOOL DnsGetCacheDataTable(DNS_CACHE_ENTRY **first);
extern "C" void DnsApiFree(void *data);

/* Entries of one listing that are queried; the rest are only listed. */
constexpr int kFuzzDnsQueried = 256;

inline size_t fuzz_wide_len(const WCHAR *w)
{
    size_t n = 0;
    while (w[n])
        n++;
    return n;
}

/* The records of one query are of its type, or for an A query the CNAME
 * records of a chain followed by the A records where it ends. */
inline void fuzz_dns_check_answer(const DNS_RECORDW *r, WORD type)
{
    bool in_chain = type == DNS_TYPE_A;
    for (; r; r = r->pNext) {
        FUZZ_CHECK(r->pName != nullptr);
        (void)fuzz_wide_len(r->pName);
        if (r->wType == DNS_TYPE_CNAME || r->wType == DNS_TYPE_NS || r->wType == DNS_TYPE_PTR) {
            FUZZ_CHECK(r->Data.PTR.pNameHost != nullptr);
            (void)fuzz_wide_len(r->Data.PTR.pNameHost);
        }
        if (in_chain && r->wType == DNS_TYPE_CNAME)
            continue;
        in_chain = false;
        FUZZ_CHECK(r->wType == type);
    }
}

/* Lists the cache and asks for every entry listed (up to kFuzzDnsQueried):
 * each one answers at least one record.  Returns the entries listed. */
inline size_t fuzz_dns_list_and_query()
{
    DNS_CACHE_ENTRY *first = nullptr;
    FUZZ_CHECK(DnsGetCacheDataTable(&first) == TRUE);
    size_t listed = 0;
    for (DNS_CACHE_ENTRY *e = first; e;) {
        FUZZ_CHECK(e->pszName != nullptr && fuzz_wide_len(e->pszName) > 0);
        if (listed++ < kFuzzDnsQueried) {
            DNS_RECORDW *answer = nullptr;
            DNS_STATUS st = DnsQuery_W(e->pszName, e->wType, DNS_QUERY_NO_WIRE_QUERY, nullptr, &answer,
                                       nullptr);
            FUZZ_CHECK(st == 0 && answer != nullptr);
            fuzz_dns_check_answer(answer, e->wType);
            DnsFree(answer, DnsFreeRecordList);
        }
        DNS_CACHE_ENTRY *next = e->pNext;
        DnsApiFree(e->pszName);
        DnsApiFree(e);
        e = next;
    }
    return listed;
}

#endif
