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

/* Settings of section hash_conf; defaults at load, kept across restarts.
 * Written by the worker at its start, read by the pipelines and the dumps. */
extern int32_t g_net_cnt_hash_capacity;
extern int32_t g_upl_time_hash_capacity;
extern int32_t g_catch_net_cnt_max;
extern int32_t g_upl_time_interval;
extern int32_t g_upl_time_clean;

/* The tables: live, or null at load and after the tear-down.  Their key
 * and value layouts are in table_keys.h. */
extern xhash *g_net_cnt;
extern xhash *g_upl_time;
extern xhash *g_listen_port;

/* At each start and tear-down of the worker thread. */
int init_clt_net_impl(void);
void free_clt_net_impl(void);

/* The process lists: 0 when the process may be reported, -1 to drop it. */
int check_black_list(const proc_info *proc);
int check_white_list(const proc_info *proc);

/* The diagnostic handler of "clt_hdl". */
int clt_cmd_handler(void *conn, void *request, uint32_t request_id, int32_t command);

/* The tables and lists belong to the worker thread.  It holds this lock
 * while it changes them (start-up, the router's handling of each event,
 * tear-down), and a dump holds it while it reads them.  Other plug-ins'
 * handlers run without it. */
void tables_lock(void);
void tables_unlock(void);

#endif
