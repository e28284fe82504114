/*
 * dns_query.cpp - DNS cache resolver and router.  (Placeholder: filled by
 * the DNS work.)
 */
#include "src/dns_query.h"

xhash *g_dns_table = nullptr;
xhash *g_internal_ip = nullptr;
int32_t g_dns_room = 1;
int32_t g_dns_latest_clear = 0;

int init_dns_query(void) { return 0; }
int refresh_dns_table(void) { return -1; }
int query_dns_name(LPCWSTR, uint16_t) { return -1; }
int store_dns_name(uint32_t, const char *) { return 0; }
void count_internal_ip(uint32_t) {}
void release_dns_tables(void) {}
void handle_event(net_event_record *, handler_node *) {}
