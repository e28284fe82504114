/*
 * etw_dns.cpp - what the DNS listener of the DNS client stand-in counts,
 * shown beside the capture statistics ("etw_hdl stats"), since the names
 * of the connections this module captures come from it.
 *
 * The listener lives in DNSAPI.so, which the module loads; it is only
 * looked for among the libraries already loaded (loading it here would
 * start a listener nobody asked for).  Its counters are read through its
 * export clt_dns_live_stats.  Where there is no such library, or it has no
 * such export (the system's own DNS client), "dns_listener: none" is all
 * that is said.
 */
#include "agent/modules/etw/etw_dns.h"

#include "agent/modules/etw/etw_os.h"
#include "agent/ipc/tav_ipc.h"
#include "platform/linux/dns_listener.h"

void output_dns_listener_stats()
{
    void *dnsapi = etw_loaded_library("DNSAPI.dll");
    auto stats = reinterpret_cast<void (*)(clt_dns_live_counters *)>(etw_module_symbol(dnsapi, "clt_dns_live_stats"));
    clt_dns_live_counters c{};
    if (stats)
        stats(&c);
    etw_module_release(dnsapi);
    if (!stats) {
        status_output("etw", "dns_listener: none\n");
        return;
    }
    status_output("etw", "dns_listener: %s\ndns_queries: %I64u\ndns_answers: %I64u\ndns_learnt: %I64u\n",
                  c.running ? "running" : "stopped", c.queries, c.answers, c.records);
    status_output("etw", "dns_unsolicited: %I64u\ndns_mismatched: %I64u\ndns_malformed: %I64u\n", c.unsolicited,
                  c.mismatched, c.malformed);
    status_output("etw", "dns_truncated: %I64u\ndns_refused: %I64u\ndns_lost: %I64u\n", c.truncated, c.refused,
                  c.lost);
}
