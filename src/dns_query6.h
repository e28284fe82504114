/*
 * dns_query6.h - the IPv6 side of the resolver and the router: the
 * address-to-name table of AAAA records, and the router of IPv6 records.
 *
 * Worker thread only, like dns_query.h.
 */
#ifndef CLT_DNS_QUERY6_H
#define CLT_DNS_QUERY6_H

#include "platform/win32.h"
#include "src/etw_event6.h"

/* At each start and tear-down of the worker, beside init_dns_query and
 * release_dns_tables: creates the IPv6 tables (0 or -1); destroys them. */
int init_dns_query6(void);
void release_dns_tables6(void);

/* A record of type AAAA that a refresh of the resolver cache found
 * (query_dns_name, dns_query.cpp): stores the name under its address. */
void store_aaaa_record(LPCWSTR name, const DNS_RECORDW *record);

/* The router of IPv6 records, which only the module's own drain calls:
 * routes one record under the tables lock, as handle_event does. */
void handle_event6(const net_event_record6 *record);

#endif
