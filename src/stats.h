/*
 * stats.h - the module's fourteen statistics counters, named as the status
 * text prints them.  Defined with the life cycle (clt_net.cpp), raised by
 * the capture callback and the pipelines, printed by the statistics
 * request.  They are never reset: they count across worker restarts.
 *
 * Each counter is raised by one thread only (the capture thread or the
 * worker) with a plain load-add-store, and read whole by the IPC thread, so
 * a relaxed atomic is all the ordering any of them needs.
 */
#ifndef CLT_STATS_H
#define CLT_STATS_H

#include <atomic>
#include <stdint.h>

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

#endif
