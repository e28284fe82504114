/*
 * upload_stats.cpp - what the upload stand-in counts, and the IPC handler
 * set "upl_hdl" that answers with it, registered while the module is
 * loaded.  "upl_hdl stats" (and "upl_hdl status", the same) answer one
 * "key: value" line each, then result 0 "recv_succ":
 *   spool_bytes, spool_segments   what the spool folder holds now
 *   spool_limit_bytes             its bound ([spool] max_bytes)
 *   spool_dropped                 reports removed or refused for room that
 *                                 no collector had taken
 *   spool_write_errors            reports the spool could not take (-104)
 *   collector                     off, connecting, connected or down
 *   collector_error               the last error, empty when none
 *   collector_sent_reports, collector_sent_bytes, collector_reconnects
 *   collector_backlog_bytes       spooled bytes the collector has not taken
 * The counters run from the module's load; the handlers run on the IPC
 * server's thread and read atomics only (the collector's state under the
 * forwarder's own lock).
 */
#include <string.h>

#include <string>

#include "agent/ipc/ipc_module_set.h"
#include "agent/ipc/tav_ipc.h"
#include "agent/modules/upload2mgr/upload_internal.h"

upload_stats g_upload_stats;

namespace {

constexpr const char *kIpcName = "upl_hdl";
constexpr const char *kReplyOk = "recv_succ";

unsigned long long read(const std::atomic<uint64_t> &c)
{
    return (unsigned long long)c.load(std::memory_order_relaxed);
}

int upl_stats_handler(void *conn, void *request, uint32_t request_id)
{
    const upload_stats &s = g_upload_stats;
    std::string state, error;
    forward_state(&state, &error);
    status_output("upl", "spool_bytes: %I64u\nspool_segments: %I64u\nspool_limit_bytes: %I64u\n", read(s.spool_bytes),
                  read(s.spool_segments), read(s.spool_limit_bytes));
    status_output("upl", "spool_dropped: %I64u\nspool_write_errors: %I64u\n", read(s.spool_dropped),
                  read(s.spool_write_errors));
    status_output("upl", "collector: %s\ncollector_error: %s\n", state.c_str(), error.c_str());
    status_output("upl",
                  "collector_sent_reports: %I64u\ncollector_sent_bytes: %I64u\ncollector_reconnects: %I64u\n"
                  "collector_backlog_bytes: %I64u\n",
                  read(s.collector_sent_reports), read(s.collector_sent_bytes), read(s.collector_reconnects),
                  read(s.collector_backlog_bytes));
    return tav_ipc_response(conn, request, request_id, 0, kReplyOk, (uint32_t)strlen(kReplyOk));
}

const ipc_handler_set kSet = {upl_stats_handler, upl_stats_handler, nullptr, nullptr};
ipc_module_set g_ipc_set("upload2mgr", kIpcName, &kSet);

} // namespace
