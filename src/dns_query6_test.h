/*
 * dns_query6_test.h - what tests reach of the IPv6 resolver table and the
 * IPv6 router (dns_query6.cpp).  Production code never includes this
 * header.
 */
#ifndef CLT_DNS_QUERY6_TEST_H
#define CLT_DNS_QUERY6_TEST_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "src/dns_query6.h"
#include "src/network_upload6.h"

extern xhash *g_dns_table6;   /* address (16 bytes) -> strdup'ed name */
extern xhash *g_internal_ip6; /* address (16 bytes) -> miss count in the value slot */
extern int32_t g_dns6_room;   /* 1: names may be added; 0: the next store clears first */
extern int32_t g_dns6_latest_clear;

int store_dns_name6(const uint8_t *address, const char *name);

/* Where the IPv6 router hands its events: the connection pipeline's IPv6
 * entry and the listening pipeline.  A test may replace them and must put
 * them back. */
struct router6_sinks {
    void (*connection)(conn_info6 *conn, int32_t conn_kind, const char *name, uint32_t name_len);
    void (*listening)(uint32_t pid, const char *addr, uint16_t port);
};
extern router6_sinks g_router6_sinks;

#endif
