/*
 * listening_upload.cpp - the listening pipeline: one listen event becomes at
 * most one listening report.  It fetches the host header and the process
 * record, applies the process lists, suppresses a repeat of the same port
 * and executable within 600 seconds (g_listen_port), formats and uploads
 * the report and tags the process "other_lp".
 *
 * Worker thread only, inside the router's call; no lock.  Times are the
 * unsigned 32-bit seconds clock: a stored time later than now means the
 * clock wrapped, and counts as expired.
 */
#include "src/listening_upload.h"
/* The record, the steps and the seams live in the test header, which this
 * file, their owner, includes. */
#include "src/listening_upload_test.h"

#include <string.h>

#include "plugins/cap_process_utils.h"
#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"
#include "src/clt_net_impl.h"
#include "src/common.h"
#include "src/report_format.h"
#include "src/stats.h"
#include "src/table_keys.h"

/* Owned by the worker thread: now of the latest clean walk of
 * g_listen_port (0: none yet). */
uint32_t g_listen_clean_time = 0;

proc_tree_fetch g_listen_tree_fetch = listen_tree_pop;
void (*g_listen_pause)(DWORD milliseconds) = Sleep;

namespace {

#define LISTEN_APP_TYPE "other_lp"

/* This formatter's buffers (report_format.h). */
report_buffers s_buffers;

/* Fresh: not later than now and less than 600 seconds old.  The repeat
 * check and the clean walk share this rule. */
bool listen_time_fresh(uint32_t t, uint32_t now)
{
    return t <= now && now - t < LISTEN_REPEAT_SECONDS;
}

/* Makes room for a new pair in a full table: at most one walk per 600
 * seconds (or after the clock went back).  The walk's result is not
 * needed; the caller counts the entries again. */
void clean_listen_port(uint32_t now)
{
    if (now - g_listen_clean_time > LISTEN_REPEAT_SECONDS || g_listen_clean_time > now) {
        g_listen_clean_time = now;
        xhash_walk(g_listen_port, time_value(now), expire_listen_port);
    }
}

} // namespace

proc_info *listen_tree_pop(int) { return cap_pop_process_info(); }

/* ---- pipeline ---------------------------------------------------------- */

void report_listening(uint32_t pid, const char *addr, uint16_t port)
{
    listen_info info;
    memset(&info, 0, sizeof info);
    info.src_port = port;
    /* The router's field is 50 bytes; the copy stops at its terminator and
     * always leaves one. */
    memcpy(info.src_ip, addr, strnlen(addr, LISTEN_ADDR_SIZE - 1));
    LOG_D("=listen, pid: %d, ip: %s, port: %u", pid, info.src_ip, (uint32_t)port);

    /* Zeroed so that a field the host-state module leaves alone reads as
     * empty rather than as stack garbage. */
    log_ctm_header header;
    memset(&header, 0, sizeof header);
    if (host_state_get_header(&header) != 0) {
        LOG_W("get common header failed");
        return;
    }
    if (cap_query_process_info(pid, 0) != 0) {
        stat_inc(g_stats.get_proc_info_err);
        LOG_W("get process info failed");
        return;
    }
    info.proc = cap_pop_process_info();
    if (!info.proc) {
        stat_inc(g_stats.get_proc_info_err);
        LOG_W("pop process info failed");
        return;
    }
    upload_listening(&header, &info);
    cap_add_app_type(pid, LISTEN_APP_TYPE, (int)strlen(LISTEN_APP_TYPE));
}

void upload_listening(const log_ctm_header *header, const listen_info *info)
{
    if (check_black_list(info->proc) != 0 || check_white_list(info->proc) != 0) {
        stat_inc(g_stats.catch_bw_list);
        return;
    }
    /* The pair is recorded before the report is made, so a report lost
     * below still counts as sent for the next 600 seconds. */
    if (check_listen_port(info) == 0) {
        stat_inc(g_stats.upload_merge);
        return;
    }
    char *text = format_listen_report(header, info);
    if (!text) {
        LOG_E("send msg format failed!");
        return;
    }
    int32_t result = upload2mgr_send_listening(text, (uint32_t)strlen(text));
    if (result < 0) {
        CLT_LOG(upload_failure_level(result), "upload failed: %s\n",
                upload_error_name(result));
        stat_inc(g_stats.upload_err);
    } else {
        stat_inc(g_stats.upload_count);
    }
    if (result != 0)
        g_listen_pause(REPORT_PAUSE_MS);
}

/* ---- repeat suppression ------------------------------------------------ */

int check_listen_port(const listen_info *info)
{
    uint32_t now = now_seconds();
    const proc_info *proc = info->proc;
    if (proc->path[0] == '\0') {
        LOG_W("no proc path");
        return -1;
    }
    if (!g_listen_port) {
        LOG_W("no hash table");
        return -1;
    }
    const char *exe_name = basename(proc->path);
    if (!exe_name) {
        LOG_W("basename failed %s", proc->path);
        return -1;
    }
    LOG_D("exe_name:%s", exe_name);

    /* Port and name run together and are cut to 31 characters, so distinct
     * pairs can share a key (port 44 of 5app.exe and port 445 of app.exe). */
    char key[LISTEN_KEY_SIZE];
    str_snprintf(key, sizeof key, "%d%s", (int)info->src_port, exe_name);
    const uint32_t key_len = (uint32_t)strlen(key);
    LOG_D("curtime:%d", now);

    void *found = nullptr;
    if (xhash_search(g_listen_port, key, key_len, &found) == 0) {
        uint32_t t = stored_time(found);
        LOG_D("answer_time:%d", t);
        if (listen_time_fresh(t, now))
            return 0;
        xhash_insert(g_listen_port, key, key_len, time_value(now));
        return -1;
    }
    if (xhash_count(g_listen_port) >= LISTEN_PORT_MAX)
        clean_listen_port(now);
    /* Still full: report the pair without remembering it. */
    if (xhash_count(g_listen_port) >= LISTEN_PORT_MAX)
        return -1;
    xhash_insert(g_listen_port, key, key_len, time_value(now));
    LOG_D("insert into hash success %s", key);
    return -1;
}

int expire_listen_port(const void *key, uint32_t key_len, void *value, void *context)
{
    if (!key) {
        LOG_W("param illegal");
        return 0;
    }
    if (!listen_time_fresh(stored_time(value), stored_time(context)))
        xhash_delete(g_listen_port, key, key_len);
    return 0;
}

/* ---- formatter --------------------------------------------------------- */

int build_listen_body(const log_ctm_header *header, const listen_info *info, cJSON *body)
{
    const proc_info *proc = info->proc;
    char guid[PROC_GUID_TEXT_SIZE];
    if (!proc || proc_guid_text(proc, guid) != 0)
        return -1;

    add_string(body, "record_time", header->time_text);
    add_number(body, "record_timestamp", (double)header->timestamp);
    add_string(body, "event_id", "LISTENING");
    add_string(body, "event_name", "listening");
    add_number(body, "process_id", (double)proc->pid);
    add_string(body, "process_guid", guid);
    add_string(body, "process_path", proc->path);
    add_string(body, "process_cmd_line", proc->cmd_line);
    add_string(body, "process_user_name", proc->user_name);
    add_string(body, "protocol", "tcp");
    add_string(body, "src_ip", info->src_ip);
    add_number(body, "src_port", (double)info->src_port);
    return 0;
}

char *format_listen_report(const log_ctm_header *header, const listen_info *info)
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

    if (build_listen_body(header, info, body) != 0) {
        LOG_E("pl_info json format failed");
        return nullptr;
    }
    if (add_proc_trees(body, s_buffers.tree, sizeof s_buffers.tree, s_buffers.nodes,
                       g_listen_tree_fetch) != 0) {
        LOG_E("proc tree format failed");
        return nullptr;
    }
    char *body_text = cJSON_PrintUnformatted2(body);
    if (!body_text) {
        LOG_E("print msg_str error");
        return nullptr;
    }
    add_envelope(envelope, header, seq_id, body_text, ENVELOPE_WITHOUT_SEND_TIMESTAMP);
    char *text = cJSON_PrintUnformatted2(envelope);
    if (!text) {
        LOG_E("print str error");
        return nullptr;
    }
    LOG_D("format_proc_net_info: %s", text);
    return text;
}
