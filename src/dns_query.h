/*
 * dns_query.h - the address-to-name table filled from the DNS resolver
 * cache, and the router, the module's own network event handler.
 *
 * Everything here runs on the worker thread (start-up, the dispatch of an
 * event, tear-down); nothing is locked.
 */
#ifndef CLT_DNS_QUERY_H
#define CLT_DNS_QUERY_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/handler_node.h"
#include "clt_net/net_event_record.h"
#include "platform/win32.h"

/* At each start and tear-down of the worker thread: finds the two DNSAPI
 * functions and creates the tables (0 or -1); destroys what exists. */
int init_dns_query(void);
void release_dns_tables(void);

/* What the IPv6 tables (dns_query6.cpp) share with the IPv4 ones: one
 * address-to-name table with its room state (at most DNS_TABLE_MAX names,
 * emptied whole at most once a clear window), the lookup in it, and the
 * table of misses that marks an address internal. */
int store_name_in(xhash *table, int32_t &room, int32_t &latest_clear, const void *key,
                  uint32_t key_len, const char *name);
const char *lookup_name_in(xhash *table, const void *key, uint32_t key_len);
void count_miss_in(xhash *table, const void *key, uint32_t key_len);
bool is_internal_in(xhash *table, const void *key, uint32_t key_len);
/* A cache entry's name as the tables keep it: true when it converts to a
 * non-empty ANSI text. */
enum { DNS_NAME_BUF_SIZE = 256 };
bool dns_name_to_ansi(LPCWSTR name, char (&ansi)[DNS_NAME_BUF_SIZE]);
/* Refreshes both tables from the resolver cache; 0, or -1 when the cache
 * cannot be listed. */
int refresh_dns_table(void);

/* The router, registered as ROUTER_NAME at each enable of capture. */
#define ROUTER_NAME "handle_event"
void handle_event(net_event_record *record, handler_node *node);

#endif
