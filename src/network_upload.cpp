/*
 * network_upload.cpp - limiter, repeat suppression, connection pipeline.
 * (Placeholder: filled by the reporting work.)
 */
#include "src/network_upload.h"

uint32_t g_net_cnt_build_time = 0;
uint32_t g_upl_clean_time = 0;

int check_net_cnt(const conn_info *) { return 0; }
int check_upl_time(const conn_info *, const char *, uint32_t) { return 0; }
int clean_upl_time(uint32_t) { return 0; }
int expire_upl_time(const void *, uint32_t, void *, void *) { return 0; }
void report_connection(conn_info *, int32_t, const char *, uint32_t) {}
int32_t upload_net_report(conn_info *, const log_ctm_header *, const char *, int32_t) { return -1; }
void log_net_info(const conn_info *) {}
int query_flag(int, const char *, uint32_t, int32_t) { return 0; }
char *format_net_report(const log_ctm_header *, const conn_info *, const char *) { return nullptr; }
int build_net_body(const log_ctm_header *, const conn_info *, const char *, cJSON *) { return -1; }
