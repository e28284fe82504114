/*
 * network_upload_test.h - what tests reach of the connection pipeline
 * (network_upload.cpp) beyond its entry: the two gates, the single steps,
 * the formatter and the seams where a test feeds tree records or sees the
 * pauses.  Production code never includes this header.
 */
#ifndef CLT_NETWORK_UPLOAD_TEST_H
#define CLT_NETWORK_UPLOAD_TEST_H

#include <stdint.h>

#include "clt_net/log_ctm_header.h"
#include "plugins/proc_tree.h"
#include "platform/win32.h"
#include "src/network_upload.h"
#include "src/report_format.h"
#include "src/table_keys.h"

enum { NET_CNT_GENERATION = 7200 };

/* Owned by the worker thread: now when the current g_net_cnt generation
 * began (0: not yet begun), and now of the latest clean of g_upl_time. */
extern uint32_t g_net_cnt_build_time;
extern uint32_t g_upl_clean_time;

int check_net_cnt(const conn_info *conn);
int check_upl_time(const conn_info *conn, const char *name, uint32_t name_len);
int clean_upl_time(uint32_t now);
int expire_upl_time(const void *key, uint32_t key_len, void *value, void *context);

int32_t upload_net_report(conn_info *conn, const log_ctm_header *header, const char *name,
                          int32_t kind);
void log_net_info(const conn_info *conn);
/* The query flag handed to the process-capture module. */
int query_flag(int dns_on, const char *name, uint32_t name_len, int32_t conn_kind);

/* How the connection formatter fetches tree record i: _pick_process_info
 * of this file's binding.  Replaceable so that tests can feed records of
 * their own; restore it to net_tree_pick afterwards. */
proc_info *net_tree_pick(int index);
extern proc_tree_fetch g_net_tree_fetch;
/* The pause after a report whose upload result is not 0: Sleep.  Replaceable
 * so that tests can see the pauses without timing them. */
extern void (*g_net_pause)(DWORD milliseconds);

char *format_net_report(const log_ctm_header *header, const conn_info *conn, const char *name);
int build_net_body(const log_ctm_header *header, const conn_info *conn, const char *name,
                   cJSON *body);

#endif
