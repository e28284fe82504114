/*
 * dns_query.h - the address-to-name table filled from the DNS resolver
 * cache, and the router, the module's own network event handler.
 */
#ifndef CLT_DNS_QUERY_H
#define CLT_DNS_QUERY_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/handler_node.h"
#include "platform/win32.h"

enum { DNS_TABLE_MAX = 512, DNS_CLEAR_INTERVAL = 60, INTERNAL_IP_MAX = 1024,
       INTERNAL_IP_MISSES = 4 };
#define DNS_QUERY_OPTIONS 0x8010u

extern xhash *g_dns_table;   /* address (4 bytes, network order) -> strdup'ed name */
extern xhash *g_internal_ip; /* address -> miss count in the value slot */
extern int32_t g_dns_room;   /* 1: names may be added; 0: the next store clears first */
extern int32_t g_dns_latest_clear; /* _time32 of the latest clear */

int init_dns_query(void);
int refresh_dns_table(void);
int query_dns_name(LPCWSTR name, uint16_t type);
int store_dns_name(uint32_t address, const char *name);
void count_internal_ip(uint32_t address);
void release_dns_tables(void);

/* The router, registered as "handle_event". */
void handle_event(net_event_record *record, handler_node *node);

#endif
