/*
 * network_upload6_test.h - what tests reach of the IPv6 gates
 * (network_upload6.cpp).  Production code never includes this header.
 */
#ifndef CLT_NETWORK_UPLOAD6_TEST_H
#define CLT_NETWORK_UPLOAD6_TEST_H

#include <stdint.h>

#include "src/network_upload6.h"

/* Owned by the worker thread, as their IPv4 counterparts: now when the
 * current g_net_cnt6 generation began (0: not yet begun), and now of the
 * latest clean of g_upl_time6. */
extern uint32_t g_net_cnt6_build_time;
extern uint32_t g_upl6_clean_time;

int check_net_cnt6(const conn_info6 *conn);
int check_upl_time6(const conn_info6 *conn, const char *name, uint32_t name_len);
int expire_upl_time6(const void *key, uint32_t key_len, void *value, void *context);

#endif
