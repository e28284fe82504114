/*
 * clt_net_impl.h - the module's configuration (clt_net.ini), the three
 * tables the reporting pipelines keep, the process black and white lists,
 * and the diagnostic IPC command.
 */
#ifndef CLT_CLT_NET_IMPL_H
#define CLT_CLT_NET_IMPL_H

#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/proc_info.h"

/* Settings of section hash_conf; defaults at load, kept across restarts. */
extern int32_t g_net_cnt_hash_capacity;
extern int32_t g_upl_time_hash_capacity;
extern int32_t g_catch_net_cnt_max;
extern int32_t g_upl_time_interval;
extern int32_t g_upl_time_clean;

/* The tables: live, or null at load and after the tear-down. */
extern xhash *g_net_cnt;
extern xhash *g_upl_time;
extern xhash *g_listen_port;

enum { FILTER_NAME_SIZE = 33, FILTER_MAX_ENTRIES = 100 };

struct filter_node {
    char name[FILTER_NAME_SIZE];
    filter_node *next;
    filter_node *prev;
};

/* Sentinel heads; zero at load, made empty by init_clt_net_impl. */
extern filter_node g_proc_black_list;
extern filter_node g_proc_white_list;

int init_clt_net_impl(void);
void free_clt_net_impl(void);
void read_hash_conf(ini_file *ini);

int proc_filter(filter_node *list, ini_file *ini, const char *section);
int init_proc_filter(ini_file *ini);
int check_black_list(const proc_info *proc);
int check_white_list(const proc_info *proc);
void free_proc_filter(void);
void print_proc_list(const filter_node *list);

/* The diagnostic handler of "clt_hdl" and its walk callbacks. */
int clt_cmd_handler(void *conn, void *request, uint32_t request_id, int32_t command);
int dump_net_cnt_entry(const void *key, uint32_t key_len, void *value, void *context);
int dump_upl_time_entry(const void *key, uint32_t key_len, void *value, void *context);

/* The tables and lists belong to the worker thread.  It holds this lock
 * while it changes them (start-up, each dispatched event, tear-down), and a
 * dump holds it while it reads them. */
void tables_lock(void);
void tables_unlock(void);

#endif
