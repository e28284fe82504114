/*
 * dns_query_test.h - what tests reach of the resolver and the router
 * (dns_query.cpp) beyond their interface: the tables, the single steps of
 * a refresh, and the seams where a test puts a fake DNS client or watches
 * what the router hands over.  Production code never includes this header.
 */
#ifndef CLT_DNS_QUERY_TEST_H
#define CLT_DNS_QUERY_TEST_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "platform/win32.h"
#include "src/common.h"
#include "src/dns_query.h"

enum { DNS_TABLE_MAX = 512, DNS_CLEAR_INTERVAL = 60, INTERNAL_IP_MAX = 1024,
       INTERNAL_IP_MISSES = 4 };
#define DNS_QUERY_OPTIONS 0x8010u

extern xhash *g_dns_table;   /* address (4 bytes, network order) -> strdup'ed name */
extern xhash *g_internal_ip; /* address -> miss count in the value slot */
extern int32_t g_dns_room;   /* 1: names may be added; 0: the next store clears first */
extern int32_t g_dns_latest_clear; /* _time32 of the latest clear */

/* The two DNSAPI.dll functions, found by init_dns_query and kept for the
 * life of the process (the library is never unloaded). */
extern DnsGetCacheDataTable_fn g_dns_get_cache_table;
extern DnsApiFree_fn g_dns_api_free;

int query_dns_name(LPCWSTR name, uint16_t type);
int store_dns_name(uint32_t address, const char *name);
void count_internal_ip(uint32_t address);

/* The DNS client's query and release.  They default to DnsQuery_W and
 * DnsFree; a test may point them at a fake resolver and must put them back. */
typedef DNS_STATUS (*dns_query_fn)(LPCWSTR name, WORD type, DWORD options, void *extra,
                                   DNS_RECORDW **results, void *reserved);
typedef void (*dns_free_fn)(void *data, DNS_FREE_TYPE free_type);
struct dns_client_calls {
    dns_query_fn query;
    dns_free_fn free_list;
};
extern dns_client_calls g_dns_client;

/* Where the router hands its events: the connection and listening
 * pipelines.  They default to report_connection and report_listening; a test
 * may replace them to watch the router's classification and must put them
 * back. */
struct router_sinks {
    void (*connection)(conn_info *conn, int32_t conn_kind, const char *name, uint32_t name_len);
    void (*listening)(uint32_t pid, const char *addr, uint16_t port);
};
extern router_sinks g_router_sinks;

#endif
