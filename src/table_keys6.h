/*
 * table_keys6.h - the key layouts of the IPv6 reporting tables, the
 * counterparts of table_keys.h's: written by the IPv6 connection pipeline
 * (network_upload6.cpp), read back by the diagnostic dumps
 * (clt_net_impl6.cpp).  Values are those of the IPv4 tables.  Keys are byte
 * strings to the tables: build them from a zeroed record.
 */
#ifndef CLT_TABLE_KEYS6_H
#define CLT_TABLE_KEYS6_H

#include <stdint.h>

#include "src/table_keys.h"

/* g_net_cnt6: one entry per destination, valued by a heap net_cnt_value. */
struct net_cnt6_key {
    uint8_t dip[16];
    uint32_t dport; /* htons(dst_port) in the low 16 bits, as net_cnt_key */
};

/* g_upl_time6: one entry per reported connection, valued by the time of
 * its latest report, kept in the value slot itself. */
struct upl_time6_key {
    uint8_t sip[16];
    uint8_t dip[16];
    uint32_t dport;   /* host order */
    uint32_t dns_crc; /* 0 without a name */
};

static_assert(sizeof(net_cnt6_key) == 20);
static_assert(sizeof(upl_time6_key) == 40);

#endif
