/*
 * clt_net_impl.cpp - the module's configuration file clt_net.ini, the three
 * tables the reporting pipelines keep their memory in, the process black and
 * white lists, and the diagnostic command of "clt_hdl" that dumps them.
 *
 * Ownership: the tables and the lists belong to the worker thread, which
 * builds them at its start (init_clt_net_impl), changes them while it
 * handles events and releases them at its tear-down (free_clt_net_impl).
 * The diagnostic command runs on the IPC thread and only reads them; both
 * sides hold g_tables_mutex (tables_lock) while they touch them, so a dump
 * sees either the state before an event or the state after it.
 */
#include "src/clt_net_impl.h"
/* The list layout and the single steps live in the test header, which this
 * file, their owner, includes. */
#include "src/clt_net_impl_test.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "agent/ipc/tav_ipc.h"
#include "plugins/cap_process_utils.h"
#include "src/clt_net_impl6.h"
#include "src/common.h"
#include "src/list.h"
#include "src/table_keys.h"

#define CLT_NET_INI "@/../config/clt_net.ini"

enum {
    PATH_BUFFER_SIZE = 512,
    FILTER_KEY_SIZE = 18,     /* "white_process_99" and its terminator fit */
    PROCESS_INFO_SLOTS = 16,  /* handed to the process-capture module */
    IPV4_TEXT_SIZE = 16,
    REPLY_TEXT_LENGTH = 9     /* "recv_succ" and "error cmd", no terminator */
};

enum { CMD_DUMP_NET_CNT = 0, CMD_DUMP_UPL_TIME = 1, CMD_PRINT_BLACK = 2, CMD_PRINT_WHITE = 3,
       CMD_NOTHING = 5 };

/* Settings of section hash_conf.  Set here at load, not at each start, so a
 * restarted worker begins from what the previous start left.  Written by
 * the worker at start-up and read by it and by the dump, always under
 * g_tables_mutex. */
int32_t g_net_cnt_hash_capacity = 1024;
int32_t g_upl_time_hash_capacity = 1024;
int32_t g_catch_net_cnt_max = 1024;
int32_t g_upl_time_interval = 600;
int32_t g_upl_time_clean = 60;

/* The tables, null whenever absent. */
xhash *g_net_cnt = nullptr;
xhash *g_upl_time = nullptr;
xhash *g_listen_port = nullptr;

/* Sentinel heads of circular lists.  Zero at load (never built: links null),
 * empty when the links point at the head itself. */
filter_node g_proc_black_list;
filter_node g_proc_white_list;

/* Guards everything above against the diagnostic dump. */
static std::mutex g_tables_mutex;

void tables_lock(void) { g_tables_mutex.lock(); }
void tables_unlock(void) { g_tables_mutex.unlock(); }

/* ---- section hash_conf ----------------------------------------------- */

struct hash_conf_setting {
    const char *key;
    int32_t *value;
    int32_t min, max; /* accepted, bounds included */
};

/* In the order the keys are read. */
static const hash_conf_setting k_hash_conf[] = {
    {"net_cnt_hash_capacity", &g_net_cnt_hash_capacity, 10, 4096},
    {"upl_time_hash_capacity", &g_upl_time_hash_capacity, 10, 4096},
    {"catch_net_cnt_max", &g_catch_net_cnt_max, 10, 8192},
    {"upl_time_interval", &g_upl_time_interval, 10, 86400},
    {"upl_time_clean", &g_upl_time_clean, 10, 86400},
};

void read_hash_conf(ini_file *ini)
{
    for (const hash_conf_setting &s : k_hash_conf) {
        int32_t value = 0;
        if (read_ini_long(ini, "hash_conf", s.key, &value) != 0) {
            LOG_W("get %s failed", s.key);
            continue;
        }
        /* Out of range, or no number at all (reads as 0): keep the setting. */
        if (value >= s.min && value <= s.max)
            *s.value = value;
    }
}

/* ---- process lists ----------------------------------------------------- */

int proc_filter(filter_node *list, ini_file *ini, const char *section)
{
    int32_t count = 0;
    if (read_ini_long(ini, section, "cnt", &count) != 0) {
        LOG_E("ini_file_get cnt failed");
        return -1;
    }
    if (count > FILTER_MAX_ENTRIES) {
        LOG_W("filter_list over max size %d.", FILTER_MAX_ENTRIES);
        count = FILTER_MAX_ENTRIES;
    }
    for (int32_t i = 0; i < count; i++) {
        char key[FILTER_KEY_SIZE];
        str_snprintf(key, sizeof key, "%s_%d", section, i);
        filter_node *node = (filter_node *)malloc(sizeof *node);
        if (!node) {
            LOG_W("%s malloc failed.", "filter_node");
            return -1;
        }
        const char *value = ini_file_get(ini, section, key);
        if (!value) {
            /* The white list's own failure is named by the callers. */
            if (list == &g_proc_black_list)
                LOG_E("ini_file_get black_process failed");
            free(node);
            return -1;
        }
        int length = str_snprintf(node->name, sizeof node->name, "%s", value);
        LOG_D("[proc_filter] add %s:%s", key, value);
        if (length < FILTER_NAME_SIZE) {
            /* Front insertion: the list ends up in reverse key order. */
            list_push_front(list, node);
        } else {
            LOG_W("proc config over len %s\n", value);
            free(node);
        }
    }
    return 0;
}

int init_proc_filter(ini_file *ini)
{
    if (proc_filter(&g_proc_black_list, ini, "black_process") != 0) {
        LOG_W("black_process filter list init failed");
        return -1;
    }
    if (proc_filter(&g_proc_white_list, ini, "white_process") != 0) {
        LOG_D("white_process filter list init failed");
        return -1;
    }
    return 0;
}

/* The first node named exactly NAME, or null. */
static const filter_node *find_process_name(const filter_node *head, const char *name)
{
    for (const filter_node *n = head->next; n != head; n = n->next)
        if (strcmp(n->name, name) == 0)
            return n;
    return nullptr;
}

int check_black_list(const proc_info *proc)
{
    if (list_is_empty(&g_proc_black_list)) {
        LOG_D("g_proc_black_list is empty");
        return 0;
    }
    const char *name = basename(proc->path);
    if (!name) {
        LOG_E("[%s] basename get failed", proc->path);
        return -1;
    }
    if (const filter_node *n = find_process_name(&g_proc_black_list, name)) {
        LOG_D("match black list %s.\n", n->name);
        return -1;
    }
    LOG_D("not match black list");
    return 0;
}

int check_white_list(const proc_info *proc)
{
    if (list_is_empty(&g_proc_white_list)) {
        LOG_D("g_proc_white_list is empty");
        return 0;
    }
    const char *name = basename(proc->path);
    if (!name) {
        LOG_E("[%s] basename get failed", proc->path);
        return -1;
    }
    if (const filter_node *n = find_process_name(&g_proc_white_list, name)) {
        LOG_D("match white list %s.\n", n->name);
        return 0;
    }
    LOG_D("not match white list");
    return -1;
}

void free_proc_filter(void)
{
    list_free_all(&g_proc_black_list);
    list_free_all(&g_proc_white_list);
}

void print_proc_list(const filter_node *list)
{
    if (list_is_empty(list)) {
        LOG_DUMP("list is empty.");
        return;
    }
    for (const filter_node *n = list->next; n != list; n = n->next)
        LOG_DUMP("%s", n->name);
}

/* ---- start-up and tear-down ------------------------------------------ */

/* Each failure below leaves what was created for free_clt_net_impl, which
 * the worker runs after a failed start as well. */
int init_clt_net_impl(void)
{
    /* First of all, so every way out leaves two valid lists behind. */
    list_make_empty(&g_proc_black_list);
    list_make_empty(&g_proc_white_list);

    char path[PATH_BUFFER_SIZE] = {0};
    dirutils_path_transform(CLT_NET_INI, path, sizeof path);
    ini_file *ini = ini_file_load(path);
    if (!ini) {
        LOG_W("clt_net conf file load failed!");
        return -1;
    }

    const char *failure = nullptr;
    if (!(g_net_cnt = xhash_create(free, 0)))
        failure = "g_net_cnt init error";
    else if (!(g_upl_time = xhash_create(nullptr, 0)))
        failure = "g_upl_time init error";
    else if (!(g_listen_port = xhash_create(nullptr, 0)))
        failure = "g_listen_port init error";
    else if (init_proc_filter(ini) != 0)
        failure = "proc_filter init failed";
    else if (cap_init_process_info(PROCESS_INFO_SLOTS) != 0)
        failure = "init_process_info failed";
    if (failure) {
        LOG_E("%s", failure);
        ini_file_free(ini);
        return -1;
    }

    /* Last, so a failed start applies none of these values. */
    read_hash_conf(ini);
    ini_file_free(ini);
    return 0;
}

static void destroy_table(xhash **table)
{
    if (*table) {
        xhash_destroy(*table);
        *table = nullptr;
    }
}

void free_clt_net_impl(void)
{
    free_proc_filter();
    cap_free_process_info();
    destroy_table(&g_net_cnt);
    destroy_table(&g_upl_time);
    destroy_table(&g_listen_port);
}

/* ---- diagnostic command ---------------------------------------------- */

int dump_net_cnt_entry(const void *key, uint32_t, void *value, void *context)
{
    if (!key || !value) {
        LOG_W("param illegal");
        return 0;
    }
    /* Keys are byte strings: copy rather than assume alignment. */
    net_cnt_key k;
    memcpy(&k, key, sizeof k);
    const net_cnt_value *v = (const net_cnt_value *)value;
    char ip[IPV4_TEXT_SIZE] = {0};
    if (!inet_ntop(AF_INET, &k.dip, ip, sizeof ip)) {
        LOG_E("ip_str[%s], parse ip error, reason: %s", ip, strerror(errno));
        return 0;
    }
    LOG_DUMP("%s:%d-->%u", ip, (int)ntohs((uint16_t)k.dport), v->cnt);
    /* Strictly above: a destination at exactly the limit is already refused
     * but not counted here. */
    if (context && v->cnt > (uint32_t)g_catch_net_cnt_max)
        ++*(uint32_t *)context;
    return 0;
}

int dump_upl_time_entry(const void *key, uint32_t, void *value, void *)
{
    if (!key || !value) {
        LOG_W("param illegal");
        return 0;
    }
    upl_time_key k;
    memcpy(&k, key, sizeof k);
    char sip[IPV4_TEXT_SIZE] = {0};
    char dip[IPV4_TEXT_SIZE] = {0};
    if (!inet_ntop(AF_INET, &k.sip, sip, sizeof sip)) {
        LOG_E("sip_str[%s], parse ip error, reason: %s", sip, strerror(errno));
        return 0;
    }
    if (!inet_ntop(AF_INET, &k.dip, dip, sizeof dip)) {
        LOG_E("dip_str[%s], parse ip error, reason: %s", dip, strerror(errno));
        return 0;
    }
    /* The value slot holds the time of the latest report itself. */
    LOG_DUMP("%s-%s:%u-->%u", sip, dip, k.dport, (uint32_t)(uintptr_t)value);
    return 0;
}

/* An absent table dumps as empty: count 0 and no entry lines. */
static void dump_net_cnt(void)
{
    LOG_DUMP("==start net_cnt hash");
    LOG_DUMP("g_net_cnt node count is %d",
             (int)((g_net_cnt ? xhash_count(g_net_cnt) : 0) + net_cnt6_count()));
    uint32_t over_limit = 0;
    if (g_net_cnt)
        xhash_walk(g_net_cnt, &over_limit, dump_net_cnt_entry);
    dump_net_cnt6(&over_limit);
    LOG_DUMP("%u net has reach max_cnt(%d)", over_limit, g_catch_net_cnt_max);
    LOG_DUMP("==end net_cnt hash");
}

static void dump_upl_time(void)
{
    LOG_DUMP("==start upl_time hash");
    LOG_DUMP("g_upl_time node count is %d",
             (int)((g_upl_time ? xhash_count(g_upl_time) : 0) + upl_time6_count()));
    if (g_upl_time)
        xhash_walk(g_upl_time, nullptr, dump_upl_time_entry);
    dump_upl_time6();
    LOG_DUMP("==end upl_time hash");
}

static void dump_list(const char *which, const filter_node *list)
{
    LOG_DUMP("==start print %s list", which);
    print_proc_list(list);
    LOG_DUMP("==end print %s list", which);
}

int clt_cmd_handler(void *conn, void *request, uint32_t request_id, int32_t command)
{
    LOG_I("recv ipc msg %d", command);
    switch (command) {
    case CMD_DUMP_NET_CNT:
    case CMD_DUMP_UPL_TIME:
    case CMD_PRINT_BLACK:
    case CMD_PRINT_WHITE: {
        /* Held for the dump only, never across the reply. */
        std::lock_guard<std::mutex> hold(g_tables_mutex);
        if (command == CMD_DUMP_NET_CNT)
            dump_net_cnt();
        else if (command == CMD_DUMP_UPL_TIME)
            dump_upl_time();
        else if (command == CMD_PRINT_BLACK)
            dump_list("black", &g_proc_black_list);
        else
            dump_list("white", &g_proc_white_list);
        break;
    }
    case CMD_NOTHING:
        break;
    default:
        return tav_ipc_response(conn, request, request_id, 1, "error cmd", REPLY_TEXT_LENGTH);
    }
    return tav_ipc_response(conn, request, request_id, 0, "recv_succ", REPLY_TEXT_LENGTH);
}
