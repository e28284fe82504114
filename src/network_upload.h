/*
 * network_upload.h - the per-destination limiter, the repeat suppression,
 * the connection and DNS-query pipeline and its report formatter.
 */
#ifndef CLT_NETWORK_UPLOAD_H
#define CLT_NETWORK_UPLOAD_H

#include <stdint.h>

#include "clt_net/log_ctm_header.h"
#include "plugins/proc_tree.h"
#include "src/common.h"

enum { CONN_KIND_NAMED = -1, CONN_KIND_UNNAMED = 1, CONN_KIND_INBOUND = 2 };
enum { NET_CNT_GENERATION = 7200 };

struct net_cnt_key {
    uint32_t dip;   /* network byte order */
    uint32_t dport; /* htons(dst_port) in the low 16 bits */
};
struct net_cnt_value {
    uint32_t cap_time;
    uint32_t cnt;
};
struct upl_time_key {
    uint32_t sip;
    uint32_t dip;
    uint32_t dport;   /* host order */
    uint32_t dns_crc; /* 0 without a name */
};
static_assert(sizeof(net_cnt_key) == 8 && sizeof(net_cnt_value) == 8);
static_assert(sizeof(upl_time_key) == 16);

extern uint32_t g_net_cnt_build_time;
extern uint32_t g_upl_clean_time;

int check_net_cnt(const conn_info *conn);
int check_upl_time(const conn_info *conn, const char *name, uint32_t name_len);
int clean_upl_time(uint32_t now);
int expire_upl_time(const void *key, uint32_t key_len, void *value, void *context);

void report_connection(conn_info *conn, int32_t conn_kind, const char *name, uint32_t name_len);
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
enum { UPLOAD_PAUSE_MS = 10 };

char *format_net_report(const log_ctm_header *header, const conn_info *conn, const char *name);
int build_net_body(const log_ctm_header *header, const conn_info *conn, const char *name,
                   cJSON *body);

#endif
