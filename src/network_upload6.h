/*
 * network_upload6.h - the IPv6 entry of the connection pipeline: the
 * per-destination limit and the repeat suppression over IPv6 keys, in
 * tables of their own (clt_net_impl6.h) with the IPv4 settings, then the
 * pipeline the IPv4 events take (network_upload.h), with the addresses as
 * RFC 5952 text.
 */
#ifndef CLT_NETWORK_UPLOAD6_H
#define CLT_NETWORK_UPLOAD6_H

#include <stdint.h>

#include "src/common.h"

/* One IPv6 connection event as the IPv6 router prepares it: the IPv4
 * record with its binary addresses zero and its texts empty, and the IPv6
 * addresses beside it. */
struct conn_info6 {
    conn_info conn;
    uint8_t saddr[16];
    uint8_t daddr[16];
};

/* At most two reports for one event, as report_connection. */
void report_connection6(conn_info6 *conn, int32_t conn_kind, const char *name, uint32_t name_len);

#endif
