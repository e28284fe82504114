/*
 * network_upload.h - the connection pipeline: what the router hands one
 * connection event to.  Behind it: the per-destination limiter, the repeat
 * suppression and the formatter of network-connection and DNS-query
 * reports.
 */
#ifndef CLT_NETWORK_UPLOAD_H
#define CLT_NETWORK_UPLOAD_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "src/common.h"
#include "src/table_keys.h"

/* The router's classification of a connection event. */
enum { CONN_KIND_NAMED = -1, CONN_KIND_UNNAMED = 1, CONN_KIND_INBOUND = 2 };

/* At most two reports for one event; NAME (owned by the caller, NAME_LEN
 * bytes without the terminator) is null for kinds 1 and 2. */
void report_connection(conn_info *conn, int32_t conn_kind, const char *name, uint32_t name_len);

/* What the IPv6 pipeline (network_upload6.cpp) shares with this one. */

/* DNS connections pass the per-destination limit uncounted. */
enum { DNS_PORT = 53 };

/* The rest of the pipeline for an event past both gates, with its address
 * texts written: header, process record, process lists, the reports. */
void report_passed_connection(conn_info *conn, int32_t conn_kind, const char *name,
                              uint32_t name_len);

/* The per-destination limiter over one table of its own and its
 * generation: raises the destination's counter and gives it, or null when
 * the event is not counted (no table, no room). */
net_cnt_value *count_destination(xhash *&table, uint32_t &build_time, const void *key,
                                 uint32_t key_len, uint32_t now);
/* True when the counter says the destination reached the limit. */
bool over_net_cnt_limit(const net_cnt_value *record);

/* The repeat suppression over one table of its own: the table, the time of
 * its latest clean, and the walk that drops what the clean expires. */
struct repeat_table {
    xhash **table;
    uint32_t *clean_time;
    int (*expire)(const void *key, uint32_t key_len, void *value, void *context);
};
enum repeat_verdict { REPEAT_REPORTED, REPEAT_SUPPRESSED };
repeat_verdict check_repeat(const repeat_table &t, const void *key, uint32_t key_len, uint32_t now);
int clean_repeats(const repeat_table &t, uint32_t now);
/* The clean's rule for one entry: VALUE the time kept in its slot,
 * CONTEXT points at now. */
bool repeat_expired(void *value, const void *context);

#endif
