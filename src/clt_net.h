/*
 * clt_net.h - the module's entry and life cycle: the module state, the
 * netinfo and DNS flags, the switches, the worker thread, the main loop, the
 * IPC control handlers and the statistics counters.
 */
#ifndef CLT_CLT_NET_H
#define CLT_CLT_NET_H

#include <atomic>
#include <stdint.h>

#include "platform/win32.h"

#define CLT_EXPORT extern "C" __attribute__((visibility("default")))

/* 0: no worker thread; 1: a worker thread was started and has not ended.
 * Written by the initialiser (1) and the worker thread (0, as its last step). */
extern std::atomic<int32_t> g_module_state;
/* Copies of the low bytes of the netinfo and DNS switches, taken by the
 * initialiser and again when the worker starts; read by the pipelines. */
extern std::atomic<uint8_t> g_netinfo_flag;
extern std::atomic<uint8_t> g_dns_flag;
/* The ETW switch value for which capture was last enabled, or 0.  Written
 * by the worker thread only; reset to 0 by its tear-down. */
extern std::atomic<int32_t> g_etw_state;

enum switch_id { SWITCH_NETINFO, SWITCH_DNS, SWITCH_ETW };
/* The switch's 16-bit value, or 1 when the block is not valid or not bound. */
int16_t read_switch(switch_id which);
/* Tests only: makes BLOCK the switch block (null forgets the binding, so
 * the next read binds the module-switch module again). */
void set_switch_block_for_test(unsigned char *block);

DWORD cltnet_handle_thread(void *arg);
int clt_net_main_loop(void);
/* One main-loop step: compares the ETW switch with the ETW state, enables
 * or disables capture and updates the state. */
void follow_etw_switch(void);
int register_ipc_handlers(void);

/* Statistics: each counter is raised by one thread only (capture thread or
 * worker), with a plain load-add-store, and read whole by the IPC thread. */
struct clt_net_stats {
    std::atomic<uint64_t> total_cap, udp_snd_cap, tcp_cnt_cap, tcp_act_cap, tcp_lis_cap,
        upload_merge, get_proc_info_err, upload_err, upload_count, catch_bw_list,
        get_header_err, format_msg_err, default_filter, ring_full;
};
extern clt_net_stats g_stats;

inline void stat_inc(std::atomic<uint64_t> &counter)
{
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/* The IPC handlers of "clt_hdl" (the third, the diagnostic one, lives with
 * the tables it dumps). */
int clt_status_handler(void *conn, void *request, uint32_t request_id);
int clt_stats_handler(void *conn, void *request, uint32_t request_id);

/* The exported string functions. */
CLT_EXPORT uint32_t strcpy_s(char *dst, uint64_t size, const char *src);
CLT_EXPORT uint32_t strcat_s(char *dst, uint64_t size, const char *src);
CLT_EXPORT int32_t zel_clt_net_init(void);

#endif
