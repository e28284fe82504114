/*
 * ctl_prom.cpp - the statistics replies as Prometheus metrics; see
 * ctl_prom.h.
 *
 * Each handler set has a table of the keys it is known to answer: the
 * metric's name, its type and its help.  The tables follow the replies'
 * own key names so that a figure reads the same in `clt-netctl stats` and
 * in a dashboard.  Metric families are written whole (HELP, TYPE, samples)
 * in a fixed order, as the exposition format requires one block per name.
 */
#include "agent/host/ctl_prom.h"

#include <string.h>

#include <map>

namespace {

enum metric_type { COUNTER, GAUGE };

struct metric_def {
    const char *key; /* as the reply names it */
    metric_type type;
    const char *help;
};

/* The module's fourteen counters, in the order of its reply. */
const metric_def k_module[] = {
    {"total_cap", COUNTER, "Events that passed the capture filters and were queued for the module (also those then lost to a full ring)."},
    {"udp_snd_cap", COUNTER, "UDP sends captured; never raised, always 0."},
    {"tcp_cnt_cap", COUNTER, "Outbound TCP connections that passed the default filter."},
    {"tcp_act_cap", COUNTER, "Accepted TCP connections that passed the default filter."},
    {"tcp_lis_cap", COUNTER, "Listen events that passed the loopback test."},
    {"upload_merge", COUNTER, "Events suppressed as repeats."},
    {"get_proc_info_err", COUNTER, "Events whose process record could not be obtained."},
    {"upload_err", COUNTER, "Reports the upload module refused with a negative result."},
    {"upload_count", COUNTER, "Reports the upload module accepted."},
    {"catch_bw_list", COUNTER, "Events refused by the process black or white list."},
    {"get_header_err", COUNTER, "Reports without their common header."},
    {"format_msg_err", COUNTER, "Connection or DNS reports that could not be formatted."},
    {"default_filter", COUNTER, "Events dropped by the default filter."},
    {"ring_full", COUNTER, "Events lost because the event ring was full."},
};

const metric_def k_capture[] = {
    {"outbound", COUNTER, "Outbound IPv4 TCP connections the capture saw."},
    {"accepted", COUNTER, "Accepted IPv4 TCP connections the capture saw."},
    {"listen", COUNTER, "IPv4 TCP listening sockets the capture saw."},
    {"delivered", COUNTER, "Events the capture handed to the module."},
    {"refused", COUNTER, "Events the module's callback refused."},
    {"held_back", COUNTER, "Events held back while the module's ring was full."},
    {"offered_again", COUNTER, "Held-back events offered to the module again."},
    {"lost_ring_full", COUNTER, "Events lost because the module's ring stayed full."},
    {"lost_own_buffer", COUNTER, "Events lost because the capture's own buffer was full."},
    {"lost_kernel_skipped", COUNTER, "Runs of the eBPF programs the kernel skipped (each may have been an event)."},
    {"ipv6_outbound", COUNTER, "Outbound IPv6 TCP connections the capture saw."},
    {"ipv6_accepted", COUNTER, "Accepted IPv6 TCP connections the capture saw."},
    {"ipv6_listen", COUNTER, "IPv6 TCP listening sockets the capture saw."},
    {"not_tcp", COUNTER, "Events of other protocols than TCP the capture saw."},
    {"ipv6_skipped", COUNTER, "IPv6 events not offered to the module: it registered no IPv6 callback."},
    {"dns_queries", COUNTER, "DNS queries this host sent, as the DNS listener saw them."},
    {"dns_answers", COUNTER, "Answers to this host's DNS queries the listener read."},
    {"dns_learnt", COUNTER, "Records the DNS listener added to the resolver cache."},
    {"dns_unsolicited", COUNTER, "DNS answers dropped: no query of this host waited on their addresses and ports."},
    {"dns_mismatched", COUNTER, "DNS answers dropped: no waiting query had their id and question."},
    {"dns_malformed", COUNTER, "DNS answers dropped as broken."},
    {"dns_truncated", COUNTER, "DNS answers to this host's queries dropped for their TC bit."},
    {"dns_refused", COUNTER, "Records of DNS answers the resolver cache refused."},
    {"dns_lost", COUNTER, "Packets the kernel dropped before the DNS listener read them."},
};

const metric_def k_upload[] = {
    {"spool_bytes", GAUGE, "Bytes in the spool's segments."},
    {"spool_segments", GAUGE, "Segments in the spool, the active one included."},
    {"spool_limit_bytes", GAUGE, "The spool's size bound in bytes."},
    {"spool_dropped", COUNTER, "Reports removed or refused for room that no collector had taken."},
    {"spool_write_errors", COUNTER, "Reports the spool could not take."},
    {"collector_sent_reports", COUNTER, "Reports sent to the collector."},
    {"collector_sent_bytes", COUNTER, "Bytes sent to the collector."},
    {"collector_reconnects", COUNTER, "Connections to the collector made again."},
    {"collector_backlog_bytes", GAUGE, "Spooled bytes not yet sent to the collector."},
};

/* The collector's states, one series each, 1 for the current one. */
const char *const k_collector_states[] = {"off", "connecting", "connected", "down"};

struct handler_set {
    const char *set;    /* the IPC name */
    const char *prefix; /* of its known metrics */
    const char *other;  /* of the numeric keys its table does not know */
    const metric_def *defs;
    size_t count;
};

const handler_set k_sets[3] = {
    {"clt_hdl", "clt_net_", "clt_net_module_", k_module, sizeof k_module / sizeof k_module[0]},
    {"etw_hdl", "clt_net_capture_", "clt_net_capture_", k_capture, sizeof k_capture / sizeof k_capture[0]},
    {"upl_hdl", "clt_net_", "clt_net_upload_", k_upload, sizeof k_upload / sizeof k_upload[0]},
};

/* A sample value: digits only (the replies' counters are unsigned), kept
 * as written so that a value past 2^53 loses nothing. */
bool is_count(const std::string &v)
{
    return all_digits(v, 20);
}

/* What a metric name may hold after its prefix. */
bool is_name_part(const std::string &key)
{
    if (key.empty())
        return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

/* A label value with \, " and newline escaped. */
std::string label_value(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

/* The reply's "key: value" lines; a later line of a key wins. */
std::map<std::string, std::string> key_values(const std::string &body)
{
    std::map<std::string, std::string> out;
    for (auto &[key, value] : key_value_lines(body))
        out[key] = std::move(value);
    return out;
}

void family(std::string *out, const std::string &name, const char *type, const char *help)
{
    *out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string *out, const std::string &name, const std::string &value)
{
    *out += name + " " + value + "\n";
}

/* The set's known metrics in table order, then its other numeric keys. */
void set_metrics(std::string *out, const handler_set &s, std::map<std::string, std::string> kv)
{
    for (size_t i = 0; i < s.count; i++) {
        const metric_def &d = s.defs[i];
        auto it = kv.find(d.key);
        if (it == kv.end())
            continue;
        if (is_count(it->second)) {
            std::string name = std::string(s.prefix) + d.key + (d.type == COUNTER ? "_total" : "");
            family(out, name, d.type == COUNTER ? "counter" : "gauge", d.help);
            sample(out, name, it->second);
        }
        kv.erase(it);
    }
    for (const auto &[key, value] : kv) {
        if (!is_count(value) || !is_name_part(key))
            continue;
        std::string name = s.other + key;
        family(out, name, "untyped", ("\"" + key + "\" of " + s.set + " stats.").c_str());
        sample(out, name, value);
    }
}

void capture_info(std::string *out, std::map<std::string, std::string> *kv)
{
    auto source = kv->find("source");
    if (source == kv->end())
        return;
    family(out, "clt_net_capture_info", "gauge", "The capture source in use (always 1).");
    sample(out, "clt_net_capture_info{source=\"" + label_value(source->second) + "\"}", "1");
    kv->erase("source");
    kv->erase("source_reason");
    kv->erase("backpressure");
}

void collector_state(std::string *out, std::map<std::string, std::string> *kv)
{
    auto state = kv->find("collector");
    if (state == kv->end())
        return;
    family(out, "clt_net_collector_state", "gauge",
           "The connection to the collector: 1 for the state it is in.");
    for (const char *s : k_collector_states)
        sample(out, std::string("clt_net_collector_state{state=\"") + s + "\"}",
               state->second == s ? "1" : "0");
    kv->erase(state);
    kv->erase("collector_error");
}

} // namespace

const char *const k_prom_requests[3] = {"clt_hdl stats", "etw_hdl stats", "upl_hdl stats"};

std::string prometheus_text(const std::vector<ipc_reply> &replies)
{
    std::string out;
    family(&out, "clt_net_stats_answered", "gauge",
           "Whether the handler set answered its statistics request (0: not loaded or failed).");
    for (size_t i = 0; i < 3; i++) {
        bool answered = i < replies.size() && replies[i].code == 0;
        sample(&out, std::string("clt_net_stats_answered{set=\"") + k_sets[i].set + "\"}",
               answered ? "1" : "0");
    }
    for (size_t i = 0; i < 3 && i < replies.size(); i++) {
        if (replies[i].code != 0)
            continue;
        std::map<std::string, std::string> kv = key_values(replies[i].body);
        if (i == 1)
            capture_info(&out, &kv);
        if (i == 2)
            collector_state(&out, &kv);
        set_metrics(&out, k_sets[i], std::move(kv));
    }
    return out;
}
