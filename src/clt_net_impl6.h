/*
 * clt_net_impl6.h - the IPv6 tables of the connection pipeline, kept beside
 * the IPv4 ones of clt_net_impl.h with the same settings (capacity, limit,
 * windows), and their part of the diagnostic dumps.
 *
 * Worker thread, under the tables lock, like clt_net_impl.h; the dumps run
 * on the IPC thread under the same lock.
 */
#ifndef CLT_CLT_NET_IMPL6_H
#define CLT_CLT_NET_IMPL6_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"

/* Live, or null at load and after the tear-down.  Key layouts in
 * table_keys6.h. */
extern xhash *g_net_cnt6;
extern xhash *g_upl_time6;

/* At each start (after init_clt_net_impl succeeded) and tear-down. */
int init_clt_net_impl6(void);
void free_clt_net_impl6(void);

/* Entries of the IPv6 tables, in the IPv4 dumps' line forms with the
 * address in brackets, as RFC 5952 writes an address beside a port.  The
 * net_cnt dump also counts those over the limit into *over_limit. */
uint32_t net_cnt6_count(void);
uint32_t upl_time6_count(void);
void dump_net_cnt6(uint32_t *over_limit);
void dump_upl_time6(void);

/* The walk callbacks of those dumps. */
int dump_net_cnt6_entry(const void *key, uint32_t key_len, void *value, void *context);
int dump_upl_time6_entry(const void *key, uint32_t key_len, void *value, void *context);

#endif
