/*
 * ctl_prom.h - the agent's statistics in the Prometheus text exposition
 * format (version 0.0.4), for clt-netctl stats --prometheus and for the
 * agent's own metrics file, which node_exporter's textfile collector reads.
 *
 * A function of texts only: no I/O, no state, safe from any thread.
 */
#ifndef CLT_CTL_PROM_H
#define CLT_CTL_PROM_H

#include <string>
#include <vector>

#include "agent/host/ctl_format.h"

/* The request lines whose replies prometheus_text reads, in this order:
 * the module's counters, the capture module's figures, the upload
 * stand-in's spool and collector figures. */
extern const char *const k_prom_requests[3];

/* Every metric of REPLIES (one per line of k_prom_requests, in order; a
 * missing reply or one whose result is not 0, such as an older agent's
 * "unknown handler", gives no metrics of its own) with HELP and TYPE lines,
 * and clt_net_stats_answered{set="..."} saying which sets answered.
 * Counters end in _total; a numeric key no table here knows is kept as an
 * untyped metric under its set's prefix; text values other than the
 * capture source and the collector's state are left out (the collector's
 * error text would make a new series at every change). */
std::string prometheus_text(const std::vector<ipc_reply> &replies);

#endif
