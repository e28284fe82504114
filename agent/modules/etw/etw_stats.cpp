/*
 * etw_stats.cpp - the capture statistics and the IPC handler set
 * "etw_hdl"; see etw_stats.h.  The handlers run on the IPC server's
 * thread.
 */
#include "agent/modules/etw/etw_stats.h"

#include "agent/modules/etw/etw_dns.h"

#include <mutex>

#include "agent/ipc/ipc_module_set.h"
#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"

capture_stats g_capture_stats;

namespace {

constexpr const char *kIpcName = "etw_hdl";
constexpr const char *kReplyOk = "recv_succ";

/* Written by the registering thread, read by the IPC thread.  Never
 * destroyed: the capture may be stopped by another file's static
 * destructor at exit, after this file's would have run. */
struct description {
    std::mutex lock;
    std::string source = "none";
    std::string reason;
    std::string backpressure = "off";
};

description &described()
{
    static description *d = new description;
    return *d;
}

uint64_t read(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

int reply_ok(void *conn, void *request, uint32_t request_id)
{
    return tav_ipc_response(conn, request, request_id, 0, kReplyOk, (uint32_t)strlen(kReplyOk));
}

void output_source()
{
    description &d = described();
    std::lock_guard<std::mutex> g(d.lock);
    status_output("etw", "source: %s\nsource_reason: %s\nbackpressure: %s\n", d.source.c_str(), d.reason.c_str(),
                  d.backpressure.c_str());
}

int etw_status_handler(void *conn, void *request, uint32_t request_id)
{
    output_source();
    return reply_ok(conn, request, request_id);
}

int etw_stats_handler(void *conn, void *request, uint32_t request_id)
{
    const capture_stats &s = g_capture_stats;
    output_source();
    status_output("etw", "outbound: %I64u\naccepted: %I64u\nlisten: %I64u\n", read(s.seen[0]), read(s.seen[1]),
                  read(s.seen[2]));
    status_output("etw", "delivered: %I64u\nrefused: %I64u\nheld_back: %I64u\noffered_again: %I64u\n",
                  read(s.delivered), read(s.refused), read(s.held_back), read(s.offered_again));
    status_output("etw", "lost_ring_full: %I64u\nlost_own_buffer: %I64u\nlost_kernel_skipped: %I64u\n",
                  read(s.lost_ring_full), read(s.lost_own_buffer), read(s.lost_kernel_skipped));
    status_output("etw", "ipv6_outbound: %I64u\nipv6_accepted: %I64u\nipv6_listen: %I64u\nnot_tcp: %I64u\n",
                  read(s.ipv6[0]), read(s.ipv6[1]), read(s.ipv6[2]), read(s.not_tcp));
    status_output("etw", "ipv6_skipped: %I64u\n", read(s.ipv6_skipped));
    output_dns_listener_stats();
    return reply_ok(conn, request, request_id);
}

/* Registered while this module is loaded. */
const ipc_handler_set kSet = {etw_status_handler, etw_stats_handler, nullptr, nullptr};
ipc_module_set g_ipc_set("etw", kIpcName, &kSet);

} // namespace

void stats_set_source(const std::string &source, const std::string &reason)
{
    description &d = described();
    std::lock_guard<std::mutex> g(d.lock);
    d.source = source;
    d.reason = reason;
}

void stats_set_backpressure(const std::string &state)
{
    description &d = described();
    std::lock_guard<std::mutex> g(d.lock);
    d.backpressure = state;
}
