/*
 * network_upload.cpp - what happens to one connection event on its way to
 * the management server: the per-destination limiter (g_net_cnt, in
 * two-hour generations), the upload-interval repeat suppression
 * (g_upl_time), the connection pipeline that fetches the host header and
 * the process record, and the formatter of network-connection and
 * DNS-query reports.
 *
 * Everything here runs on the worker thread, inside the router's call, and
 * takes no lock.  Times are the unsigned 32-bit seconds clock: a stored
 * time later than now means the clock wrapped, and counts as expired.
 */
#include "src/network_upload.h"
/* The gates, the steps and the seams live in the test header, which this
 * file, their owner, includes. */
#include "src/network_upload_test.h"

#include <string.h>

#include "base/memory.h"
#include "plugins/cap_process_utils.h"
#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"
#include "src/clt_net_impl.h"
#include "src/flags.h"
#include "src/report_format.h"
#include "src/stats.h"
#include "src/table_keys.h"

/* Owned by the worker thread: now when the current g_net_cnt generation
 * began (0: not yet begun), and now of the latest clean of g_upl_time. */
uint32_t g_net_cnt_build_time = 0;
uint32_t g_upl_clean_time = 0;

proc_tree_fetch g_net_tree_fetch = net_tree_pick;
void (*g_net_pause)(DWORD milliseconds) = Sleep;

namespace {

/* This formatter's buffers (report_format.h). */
report_buffers s_buffers;

/* Throws the whole counter table away and starts a new generation.  false
 * when the new table cannot be made: the table is then absent and the
 * build time unchanged, so the next event tries again. */
bool start_net_cnt_generation(xhash *&table, uint32_t &build_time, uint32_t now)
{
    if (table)
        xhash_destroy(table);
    table = xhash_create(free, 0);
    if (!table) {
        LOG_E("rebuild_hash_table failed");
        return false;
    }
    build_time = now;
    return true;
}

/* The addresses in the keys are the router's binary ones: the very values
 * inet_addr gives back for their dotted texts (every address, 0.0.0.0 and
 * 255.255.255.255 included, prints and parses back to itself), without
 * printing and parsing them for each event. */
net_cnt_key make_net_cnt_key(const conn_info *conn)
{
    net_cnt_key key;
    memset(&key, 0, sizeof key);
    key.dip = conn->daddr;
    key.dport = htons((uint16_t)conn->dst_port);
    return key;
}

/* The source is taken before fix_src_ip may replace an unspecified one. */
upl_time_key make_upl_time_key(const conn_info *conn, const char *name, uint32_t name_len)
{
    upl_time_key key;
    memset(&key, 0, sizeof key);
    key.sip = conn->saddr;
    key.dip = conn->daddr;
    key.dport = conn->dst_port;
    key.dns_crc = (name && name_len) ? velmar_crc32(name, name_len) : 0;
    return key;
}

} // namespace

proc_info *net_tree_pick(int index) { return cap_pick_process_info(index); }

/* ---- limiter ----------------------------------------------------------- */

net_cnt_value *count_destination(xhash *&table, uint32_t &build_time, const void *key,
                                 uint32_t key_len, uint32_t now)
{
    if (build_time == 0)
        build_time = now;
    /* A clock earlier than the build time wraps to a large difference and
     * so also begins a new generation. */
    if ((uint32_t)(now - build_time) >= NET_CNT_GENERATION &&
        !start_net_cnt_generation(table, build_time, now))
        return nullptr;
    if (!table)
        return nullptr;

    void *found = nullptr;
    net_cnt_value *record;
    if (xhash_search(table, key, key_len, &found) == 0) {
        record = (net_cnt_value *)found;
    } else {
        if (xhash_count(table) >= (uint32_t)g_net_cnt_hash_capacity) {
            LOG_D("g_net_cnt hashtable full");
            return nullptr;
        }
        record = (net_cnt_value *)xmalloc(sizeof *record);
        memset(record, 0, sizeof *record);
        xhash_insert(table, key, key_len, record);
    }
    record->cnt++;
    record->cap_time = now;
    return record;
}

bool over_net_cnt_limit(const net_cnt_value *record)
{
    return record->cnt >= (uint32_t)g_catch_net_cnt_max;
}

int check_net_cnt(const conn_info *conn)
{
    uint32_t now = now_seconds();
    net_cnt_key key = make_net_cnt_key(conn);
    net_cnt_value *record = count_destination(g_net_cnt, g_net_cnt_build_time, &key, sizeof key, now);
    if (!record)
        return 0;
    LOG_D("%x:%u: cnt: %ld, cap_time: %u", key.dip, key.dport, record->cnt, now);
    return over_net_cnt_limit(record) ? -1 : 0;
}

/* ---- repeat suppression ------------------------------------------------ */

repeat_verdict check_repeat(const repeat_table &t, const void *key, uint32_t key_len, uint32_t now)
{
    void *found = nullptr;
    if (xhash_search(*t.table, key, key_len, &found) == 0) {
        uint32_t stored = stored_time(found);
        LOG_D("upl_tm:%ld    cur_tm:%u", stored, now);
        if (stored <= now && now - stored < (uint32_t)g_upl_time_interval)
            return REPEAT_SUPPRESSED;
        xhash_insert(*t.table, key, key_len, time_value(now));
        return REPEAT_REPORTED;
    }
    LOG_D("can not find node");
    /* No room: report the connection without remembering it. */
    if (clean_repeats(t, now) != 0)
        return REPEAT_REPORTED;
    xhash_insert(*t.table, key, key_len, time_value(now));
    return REPEAT_REPORTED;
}

int check_upl_time(const conn_info *conn, const char *name, uint32_t name_len)
{
    uint32_t now = now_seconds();
    upl_time_key key = make_upl_time_key(conn, name, name_len);
    if (!g_upl_time)
        return 0;
    static const repeat_table table = {&g_upl_time, &g_upl_clean_time, expire_upl_time};
    if (check_repeat(table, &key, sizeof key, now) != REPEAT_SUPPRESSED)
        return 0;
    LOG_D("%x-%x:%u, dns_crc:%d has upload in %u seconds!", key.sip, key.dip, key.dport,
          (int32_t)key.dns_crc, (uint32_t)g_upl_time_interval);
    return -1;
}

int clean_upl_time(uint32_t now)
{
    static const repeat_table table = {&g_upl_time, &g_upl_clean_time, expire_upl_time};
    return clean_repeats(table, now);
}

int clean_repeats(const repeat_table &t, uint32_t now)
{
    const uint32_t capacity = (uint32_t)g_upl_time_hash_capacity;
    if (xhash_count(*t.table) < capacity)
        return 0;
    LOG_D("g_upl_time hashtable full");
    /* A clean in the same second as the last, or after the clock went
     * back, is allowed. */
    if (now > *t.clean_time && now - *t.clean_time < (uint32_t)g_upl_time_clean) {
        LOG_D("g_upl_time clean too frequent!");
        return -1;
    }
    *t.clean_time = now;
    LOG_I("clean upload hash");
    if (xhash_walk(*t.table, &now, t.expire) != 0) {
        LOG_E("g_upl_time hashtable clean fail");
        return -1;
    }
    if (xhash_count(*t.table) < capacity)
        return 0;
    LOG_D("g_upl_time hashtable full after clean");
    return -1;
}

/* The clean's age limit is upl_time_clean, not the interval: an entry whose
 * window is still open may go, and is then reported again. */
bool repeat_expired(void *value, const void *context)
{
    uint32_t t = stored_time(value);
    uint32_t now = *(const uint32_t *)context;
    return now - t > (uint32_t)g_upl_time_clean || t > now;
}

int expire_upl_time(const void *key, uint32_t key_len, void *value, void *context)
{
    if (!key || !value || !context) {
        LOG_W("param illegal");
        return 0;
    }
    if (repeat_expired(value, context))
        xhash_delete(g_upl_time, key, key_len);
    return 0;
}

/* ---- pipeline ---------------------------------------------------------- */

int query_flag(int dns_on, const char *name, uint32_t name_len, int32_t conn_kind)
{
    if (name_len != 0)
        return (dns_on && name) ? 0 : 1;
    return (conn_kind == CONN_KIND_UNNAMED || conn_kind == CONN_KIND_INBOUND) ? 0 : 1;
}

void log_net_info(const conn_info *conn)
{
    const proc_info *proc = conn->proc;
    LOG_D("net_info, proto = %s, sport = %u, sip = %s, dport = %u, dip = %s\n", conn->protocol,
          conn->src_port, conn->src_ip, conn->dst_port, conn->dst_ip);
    LOG_D("proc_info, pid = %d, guid = %I64u, path = %s, md5 = %s, cmd_line = %s, user_name = %s",
          proc->pid, (unsigned long long)proc->guid, proc->path, proc->md5, proc->cmd_line,
          proc->user_name);
}

int32_t upload_net_report(conn_info *conn, const log_ctm_header *header, const char *name,
                          int32_t kind)
{
    fix_src_ip(conn, header->host_ip);
    char *text = format_net_report(header, conn, name);
    if (!text) {
        LOG_E("send msg format failed!");
        stat_inc(g_stats.format_msg_err);
        return -1;
    }
    /* The text belongs to the formatter's buffer and is not released. */
    int32_t result = upload2mgr_send(kind, text, (uint32_t)strlen(text));
    if (result < 0) {
        CLT_LOG(upload_failure_level(result), "upload %d failed: %s\n", kind,
                upload_error_name(result));
        stat_inc(g_stats.upload_err);
        return result;
    }
    stat_inc(g_stats.upload_count);
    return result;
}

void report_connection(conn_info *conn, int32_t conn_kind, const char *name, uint32_t name_len)
{
    if (conn->dst_port != DNS_PORT && check_net_cnt(conn) == -1)
        return;
    if (check_upl_time(conn, name, name_len) == -1) {
        stat_inc(g_stats.upload_merge);
        return;
    }
    /* Past the gates: from here on the event is reported, and its texts
     * are needed. */
    conn_fill_ip_texts(conn);
    report_passed_connection(conn, conn_kind, name, name_len);
}

void report_passed_connection(conn_info *conn, int32_t conn_kind, const char *name,
                              uint32_t name_len)
{
    /* Zeroed so that a field the host-state module leaves alone reads as
     * empty rather than as stack garbage. */
    log_ctm_header header;
    memset(&header, 0, sizeof header);
    if (host_state_get_header(&header) != 0) {
        LOG_W("get common header failed");
        stat_inc(g_stats.get_header_err);
        return;
    }

    const bool dns_on = g_dns_flag.load(std::memory_order_relaxed) != 0;
    const bool netinfo_on = g_netinfo_flag.load(std::memory_order_relaxed) != 0;
    if (cap_query_process_info(conn->pid, query_flag(dns_on, name, name_len, conn_kind)) != 0) {
        LOG_W("get process info failed");
        stat_inc(g_stats.get_proc_info_err);
        return;
    }
    conn->proc = cap_pop_process_info();
    if (!conn->proc) {
        LOG_W("pop process info failed");
        return;
    }
    log_net_info(conn);
    if (check_black_list(conn->proc) != 0 || check_white_list(conn->proc) != 0) {
        stat_inc(g_stats.catch_bw_list);
        return;
    }

    /* The two reports are independent: a lost connection report does not
     * hold back the DNS report of the same event. */
    if (netinfo_on && upload_net_report(conn, &header, nullptr, UPLOAD_KIND_NETWORK) != 0)
        g_net_pause(REPORT_PAUSE_MS);
    if (dns_on && name && name_len != 0 &&
        upload_net_report(conn, &header, name, UPLOAD_KIND_DNS) != 0)
        g_net_pause(REPORT_PAUSE_MS);
}

/* ---- formatter --------------------------------------------------------- */

int build_net_body(const log_ctm_header *header, const conn_info *conn, const char *name,
                   cJSON *body)
{
    const proc_info *proc = conn->proc;
    char guid[PROC_GUID_TEXT_SIZE];
    if (!proc || proc_guid_text(proc, guid) != 0)
        return -1;

    add_string(body, "record_time", header->time_text);
    add_number(body, "record_timestamp", (double)header->timestamp);
    add_string(body, "event_id", name ? "DNS_QUERY" : "NETWORK_CONNECTION");
    add_string(body, "event_name", name ? "DNS Query" : "Network Connection");
    add_number(body, "process_id", (double)proc->pid);
    add_string(body, "process_guid", guid);
    add_string(body, "process_path", proc->path);
    add_string(body, "process_md5", proc->md5);
    add_string(body, "process_cmd_line", proc->cmd_line);
    add_string(body, "process_user", proc->user_name);
    if (name) {
        add_number(body, "connect", (double)(int32_t)conn->connect_status);
        add_string(body, "src_ip", conn->src_ip);
        add_number(body, "src_port", (double)conn->src_port);
        add_string(body, "query_name", name);
        add_number(body, "query_status", 1);
        add_string(body, "query_results", conn->dst_ip);
    } else {
        add_string(body, "protocol", conn->protocol);
        add_string(body, "src_ip", conn->src_ip);
        add_number(body, "src_port", (double)conn->src_port);
        add_string(body, "dst_ip", conn->dst_ip);
        add_number(body, "dst_port", (double)conn->dst_port);
        add_number(body, "connect", (double)(int32_t)conn->connect_status);
    }
    return 0;
}

char *format_net_report(const log_ctm_header *header, const conn_info *conn, const char *name)
{
    cJSON *envelope = cJSON_CreateObject2(s_buffers.envelope, sizeof s_buffers.envelope);
    if (!envelope) {
        LOG_E("json msg create failed");
        return nullptr;
    }
    cJSON *body = cJSON_CreateObject2(s_buffers.body, sizeof s_buffers.body);
    if (!body) {
        LOG_E("json msg_obj create failed");
        return nullptr;
    }
    char seq_id[SEQ_ID_TEXT_SIZE];
    format_seq_id(header, seq_id);

    if (build_net_body(header, conn, name, body) != 0) {
        LOG_E("pn_info json format failed");
        return nullptr;
    }
    if (add_proc_trees(body, s_buffers.tree, sizeof s_buffers.tree, s_buffers.nodes,
                       g_net_tree_fetch) != 0) {
        LOG_E("proc tree format failed");
        return nullptr;
    }
    char *body_text = cJSON_PrintUnformatted2(body);
    if (!body_text) {
        LOG_E("print msg_str error");
        return nullptr;
    }
    add_envelope(envelope, header, seq_id, body_text, ENVELOPE_WITH_SEND_TIMESTAMP);
    char *text = cJSON_PrintUnformatted2(envelope);
    if (!text) {
        LOG_E("print str error");
        return nullptr;
    }
    LOG_D("format_proc_net_info: %s", text);
    return text;
}
