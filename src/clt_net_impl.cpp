/*
 * clt_net_impl.cpp - configuration, tables, process lists, diagnostics.
 * (Placeholder: filled by the configuration work.)
 */
#include "src/clt_net_impl.h"

int32_t g_net_cnt_hash_capacity = 1024;
int32_t g_upl_time_hash_capacity = 1024;
int32_t g_catch_net_cnt_max = 1024;
int32_t g_upl_time_interval = 600;
int32_t g_upl_time_clean = 60;
xhash *g_net_cnt = nullptr;
xhash *g_upl_time = nullptr;
xhash *g_listen_port = nullptr;
filter_node g_proc_black_list;
filter_node g_proc_white_list;

int init_clt_net_impl(void) { return 0; }
void free_clt_net_impl(void) {}
void read_hash_conf(ini_file *) {}
int proc_filter(filter_node *, ini_file *, const char *) { return 0; }
int init_proc_filter(ini_file *) { return 0; }
int check_black_list(const proc_info *) { return 0; }
int check_white_list(const proc_info *) { return 0; }
void free_proc_filter(void) {}
void print_proc_list(const filter_node *) {}
int clt_cmd_handler(void *, void *, uint32_t, int32_t) { return 0; }
int dump_net_cnt_entry(const void *, uint32_t, void *, void *) { return 0; }
int dump_upl_time_entry(const void *, uint32_t, void *, void *) { return 0; }
void tables_lock(void) {}
void tables_unlock(void) {}
