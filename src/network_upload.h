/*
 * network_upload.h - the connection pipeline: what the router hands one
 * connection event to.  Behind it: the per-destination limiter, the repeat
 * suppression and the formatter of network-connection and DNS-query
 * reports.
 */
#ifndef CLT_NETWORK_UPLOAD_H
#define CLT_NETWORK_UPLOAD_H

#include <stdint.h>

#include "src/common.h"

/* The router's classification of a connection event. */
enum { CONN_KIND_NAMED = -1, CONN_KIND_UNNAMED = 1, CONN_KIND_INBOUND = 2 };

/* At most two reports for one event; NAME (owned by the caller, NAME_LEN
 * bytes without the terminator) is null for kinds 1 and 2. */
void report_connection(conn_info *conn, int32_t conn_kind, const char *name, uint32_t name_len);

#endif
