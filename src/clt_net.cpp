/*
 * clt_net.cpp - the module's entry and life cycle.
 *
 * The host calls zel_clt_net_init; it decides from the module switches
 * whether there is anything to do and starts one worker thread.  The worker
 * owns the module's whole life: it opens the log, runs the initialisation
 * chain of every area in a fixed order, registers with the keep-alive
 * service, runs the main loop until the netinfo and DNS switches are both
 * off, and then tears everything down in the reverse order, leaving a clean
 * state for the next start.  This file also answers the status and
 * statistics requests of "clt_hdl" and exports the two bounded string
 * functions.
 */
#include "src/clt_net.h"
/* The life cycle defines the hooks its tests reach, so it sees their
 * declarations. */
#include "src/clt_net_test.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "agent/cl_ev/cl_ev.h"
#include "agent/ipc/tav_ipc.h"
#include "plugins/module_switch.h"
#include "src/clt_net_impl.h"
#include "src/common.h"
#include "src/dns_query.h"
#include "src/clt_net_impl6.h"
#include "src/dns_query6.h"
#include "src/etw_event6.h"
#include "src/etw_event_impl.h"
#include "src/flags.h"
#include "src/stats.h"

/* Module state and ETW state (clt_net_test.h), flags (flags.h) and counters
 * (stats.h): each header says who writes them. */
std::atomic<int32_t> g_module_state{0};
std::atomic<uint8_t> g_netinfo_flag{1};
std::atomic<uint8_t> g_dns_flag{1};
std::atomic<int32_t> g_etw_state{0};
clt_net_stats g_stats;

/* Owned by the worker thread: the keep-alive timer on its event loop, and
 * what the initialisation chain set up, so that the tear-down releases only
 * what exists. */
static cl_timer *s_keepalive_timer = nullptr;
static cl_timer *s_log_flush_timer = nullptr;
static bool s_ipc_registered = false;
static bool s_keepalive_loaded = false;

#define CLT_LOG_DIR "@/../var/log/agent/clt_net"
#define CLT_LOG_KEEP 5
#define CLT_KEEPALIVE_NAME "clt_net"
#define CLT_KEEPALIVE_TIMEOUT 180
#define CLT_KEEPALIVE_PERIOD_MS 30000
/* How often the log's pending "last message repeated" counts are looked
 * at: a count is written at most this long, plus one main-loop iteration
 * (its wait on an empty ring, 5 s), after its second is over. */
#define CLT_LOG_FLUSH_PERIOD_MS 1000
/* cl_ev_create_isolated_thread may hand back a thread although it failed;
 * the process cannot go on with a half-started worker. */
#define CLT_CREATE_THREAD_EXIT 1004

static DWORD cltnet_handle_thread(void *arg);
static int clt_net_main_loop(void);

/* ---- module switches -------------------------------------------------- */

struct switch_offsets {
    size_t first, second;
};

static switch_offsets offsets_of(switch_id which)
{
    switch (which) {
    case SWITCH_NETINFO:
        return {SWITCH_OFF_NETINFO_A, SWITCH_OFF_NETINFO_B};
    case SWITCH_DNS:
        return {SWITCH_OFF_DNS_A, SWITCH_OFF_DNS_B};
    case SWITCH_ETW:
    default:
        return {SWITCH_OFF_ETW_A, SWITCH_OFF_ETW_B};
    }
}

int16_t read_switch(switch_id which)
{
    unsigned char *block = module_switch_block();
    if (!block || module_switch_field(block, SWITCH_OFF_VALID) == 0)
        return 1;
    switch_offsets at = offsets_of(which);
    return module_switch_field(block, module_switch_layout(block) == 0 ? at.first : at.second);
}

void set_switch_block_for_test(unsigned char *block)
{
    g_ms_conf_addr.store(block, std::memory_order_release);
}

/* The flags take only the low byte: 256 is off here, although the main
 * loop counts it as on. */
static void copy_switch_flags(void)
{
    g_netinfo_flag.store((uint8_t)read_switch(SWITCH_NETINFO), std::memory_order_relaxed);
    g_dns_flag.store((uint8_t)read_switch(SWITCH_DNS), std::memory_order_relaxed);
}

/* ---- entry ------------------------------------------------------------ */

CLT_EXPORT int32_t zel_clt_net_init(void)
{
    if (g_module_state.load() > 0) {
        LOG_D("zel_clt_net thread already runing.");
        return 0;
    }
    LOG_I("clt_net init");
    copy_switch_flags();
    /* An invalid or missing block reads every switch as 1, so both flags
     * can be 0 only when the block is valid. */
    if (g_netinfo_flag.load() == 0 && g_dns_flag.load() == 0) {
        LOG_W("dns and netinfo not enabled");
        return 0;
    }

    g_module_state.store(1);
    HANDLE thread = nullptr;
    uint32_t unused = 0;
    int rc = cl_ev_create_isolated_thread(&thread, 0, 0, cltnet_handle_thread, &g_module_state, 0,
                                          &unused);
    if (rc != 0 && thread) {
        TerminateThread(thread, 1);
        LOG_E("create clt net error\n");
        exit(CLT_CREATE_THREAD_EXIT);
    }
    /* No worker came to life, so nobody would ever set the state back:
     * do it here, or every later call would report a running thread. */
    if (rc != 0)
        g_module_state.store(0);
    if (thread)
        CloseHandle(thread);
    return rc;
}

/* ---- keep-alive ------------------------------------------------------- */

static int register_keepalive(void)
{
    if (load_keepalive_resource() != 0) {
        LOG_E("load keepalive resource failed, error: %s", strerror(errno));
        return -1;
    }
    s_keepalive_loaded = true;
    if (reg_module(CLT_KEEPALIVE_NAME, CLT_KEEPALIVE_TIMEOUT) != 0) {
        LOG_E("reg modulefailed, error: %s", strerror(errno));
        return -1;
    }
    s_keepalive_timer = cl_timerplus_start(CLT_KEEPALIVE_PERIOD_MS, CLT_KEEPALIVE_PERIOD_MS,
                                           update_module_time, nullptr);
    if (!s_keepalive_timer) {
        LOG_E("reg s_keepalive_timer failed.");
        return -1;
    }
    return 0;
}

/* ---- the log's pending counts ----------------------------------------- */

static void flush_log_counts(void *)
{
    autolog_flush_due();
}

/* Without the timer a count still comes out with the next line of any
 * place, so a failure only says so. */
static void start_log_flush(void)
{
    s_log_flush_timer = cl_timerplus_start(CLT_LOG_FLUSH_PERIOD_MS, CLT_LOG_FLUSH_PERIOD_MS,
                                           flush_log_counts, nullptr);
    if (!s_log_flush_timer)
        LOG_W("log flush timer failed: repeat counts wait for the next line");
}

/* ---- worker thread ---------------------------------------------------- */

/* The tables are read by the diagnostic dumps on the IPC thread, so they
 * are built and destroyed under their lock. */
static int init_tables(void)
{
    tables_lock();
    int rc = init_clt_net_impl();
    if (rc == 0)
        rc = init_clt_net_impl6();
    tables_unlock();
    return rc;
}

static int init_event_side(void)
{
    if (create_event_ring() != 0 || create_event_ring6() != 0)
        return -1;
    int rc = init_dns_query();
    if (rc != 0) {
        LOG_E("init_dns_query failed %d", rc);
        return -1;
    }
    if (init_dns_query6() != 0)
        return -1;
    return init_handler_registry();
}

/* Stops at the first step that fails; each step logs its own reason. */
static int run_init_chain(void)
{
    if (register_ipc_handlers() != 0)
        return -1;
    s_ipc_registered = true;
    if (init_tables() != 0)
        return -1;
    if (init_event_side() != 0)
        return -1;
    if (register_keepalive() != 0)
        return -1;
    start_log_flush();
    return 0;
}

/* Whatever path led here, each step releases only what exists and marks it
 * absent.  Capture goes first: the ring must not be released while the
 * capture thread can still push into it. */
static void tear_down(void)
{
    disable_capture();
    release_event_ring6();
    release_event_ring();
    release_handler_registry();
    release_dns_tables();
    release_dns_tables6();

    tables_lock();
    free_clt_net_impl();
    free_clt_net_impl6();
    tables_unlock();

    if (s_ipc_registered) {
        unreg_ipc_handler();
        s_ipc_registered = false;
    }
    if (s_keepalive_loaded) {
        unload_keepalive_resource();
        s_keepalive_loaded = false;
    }
    if (s_keepalive_timer) {
        cl_timerplus_close(s_keepalive_timer);
        s_keepalive_timer = nullptr;
    }
    if (s_log_flush_timer) {
        cl_timerplus_close(s_log_flush_timer);
        s_log_flush_timer = nullptr;
    }
    cl_event_loop();
    autolog_deinit();
    /* A later worker starts with capture off, so its first iteration
     * enables capture again whatever the ETW switch holds. */
    g_etw_state.store(0);
}

static DWORD cltnet_handle_thread(void *arg)
{
    if (!arg) {
        LOG_E("the param of cltnet_handle_thread function is not invalid!");
    } else {
        char log_dir[512];
        memset(log_dir, 0, sizeof log_dir);
        dirutils_path_transform(CLT_LOG_DIR, log_dir, sizeof log_dir);
        autolog_init(log_dir, CLT_LOG_KEEP);
        copy_switch_flags();
        if (run_init_chain() == 0)
            clt_net_main_loop();
    }
    tear_down();
    /* Last: from here on zel_clt_net_init may start a new worker. */
    g_module_state.store(0);
    return GetLastError();
}

/* ---- main loop -------------------------------------------------------- */

void follow_etw_switch(void)
{
    int32_t state = g_etw_state.load();
    int32_t value = read_switch(SWITCH_ETW);
    if (value == state)
        return;
    LOG_I("etw switch change, old: %d, new: %d", state, value);
    if (value == 0) {
        /* Off means off: unregister the callback so that no event is
         * captured while the switch stays at 0. */
        disable_capture();
        g_etw_state.store(0);
    } else if (enable_capture() == 0) {
        g_etw_state.store(value);
    }
}

static int clt_net_main_loop(void)
{
    LOG_I("start clt net main loop");
    int32_t netinfo = read_switch(SWITCH_NETINFO);
    int32_t dns = read_switch(SWITCH_DNS);
    /* The ring is empty until capture is enabled: the first iteration skips
     * the take, whose wait would leave the first 5 seconds uncaptured. */
    bool first_iteration = true;
    while (netinfo != 0 || dns != 0) {
        if (!first_iteration) {
            drain_event_ring();
            drain_event_ring6();
        }
        first_iteration = false;
        follow_etw_switch();
        cl_ev_loop_nowait(1);
        cl_event_loop_once();
        netinfo = read_switch(SWITCH_NETINFO);
        dns = read_switch(SWITCH_DNS);
    }
    LOG_I("exit clt net main loop");
    return -1;
}

/* ---- IPC control handlers --------------------------------------------- */

#define CLT_IPC_NAME "clt_hdl"
#define CLT_REPLY_OK "recv_succ"
#define CLT_REPLY_OK_LEN 9
/* The agent status that a status request moves on to the next one. */
#define TAV_STATUS_STARTING 1
#define TAV_STATUS_RUNNING 2

static int clt_status_handler(void *conn, void *request, uint32_t request_id)
{
    if (get_tav_status(conn, request, request_id) == TAV_STATUS_STARTING)
        set_tav_status(TAV_STATUS_RUNNING);
    return tav_ipc_response(conn, request, request_id, 0, CLT_REPLY_OK, CLT_REPLY_OK_LEN);
}

static uint64_t stat_read(const std::atomic<uint64_t> &counter)
{
    return counter.load(std::memory_order_relaxed);
}

static int clt_stats_handler(void *conn, void *request, uint32_t request_id)
{
    const clt_net_stats &s = g_stats;
    status_output("clt_net",
                  "\ntotal_cap: %I64u\nudp_snd_cap: %I64u\ntcp_cnt_cap: %I64u\ntcp_act_cap: "
                  "%I64u\ntcp_lis_cap: %I64u\nupload_merge: %I64u\nget_proc_info_err: "
                  "%I64u\nupload_err: %I64u\nupload_count: %I64u\n",
                  stat_read(s.total_cap), stat_read(s.udp_snd_cap), stat_read(s.tcp_cnt_cap),
                  stat_read(s.tcp_act_cap), stat_read(s.tcp_lis_cap), stat_read(s.upload_merge),
                  stat_read(s.get_proc_info_err), stat_read(s.upload_err),
                  stat_read(s.upload_count));
    status_output("clt_net", "catch_bw_list: %I64u\nget_header_err: %I64u\nformat_msg_err: %I64u\n",
                  stat_read(s.catch_bw_list), stat_read(s.get_header_err),
                  stat_read(s.format_msg_err));
    status_output("clt_net", "\ndefault_filter: %I64u\nring_full: %I64u\n",
                  stat_read(s.default_filter), stat_read(s.ring_full));
    return tav_ipc_response(conn, request, request_id, 0, CLT_REPLY_OK, CLT_REPLY_OK_LEN);
}

int register_ipc_handlers(void)
{
    static const ipc_handler_set handlers = {clt_status_handler, clt_stats_handler,
                                             clt_cmd_handler, nullptr};
    int rc = reg_ipc_handler(CLT_IPC_NAME, &handlers);
    if (rc != 0) {
        LOG_E("init_ipc_handle failed, error: %d", rc);
        return -1;
    }
    return 0;
}

/* ---- exported string functions ---------------------------------------- */

/* Cuts a source that does not fit to size - 1 characters; never writes at
 * or beyond dst[size]. */
CLT_EXPORT uint32_t strcpy_s(char *dst, uint64_t size, const char *src)
{
    if (!dst || !src || size == 0)
        return 0xFFFFFFFFu;
    uint64_t copied = 0;
    while (copied < size && src[copied] != '\0') {
        dst[copied] = src[copied];
        copied++;
    }
    dst[copied < size ? copied : size - 1] = '\0';
    return (uint32_t)strlen(dst);
}

/* Returns the length of the appended part only.  The current text is
 * measured within size, so a destination without a terminator in its
 * first size bytes is refused instead of being read past its end. */
CLT_EXPORT uint32_t strcat_s(char *dst, uint64_t size, const char *src)
{
    if (!dst || !src || size == 0)
        return 0xFFFFFFFFu;
    uint64_t used = strnlen(dst, size);
    if (used >= size)
        return 0xFFFFFFFFu;
    if (used == 0)
        return strcpy_s(dst, size, src);
    return strcpy_s(dst + used, size - used, src);
}

/* ---- library entry ---------------------------------------------------- */

/* Where the library has a TLS directory (every MinGW-w64 DLL: README,
 * "Windows") the system refuses DisableThreadLibraryCalls, and the thread
 * attach and detach calls keep coming: they do nothing here. */
BOOL WINAPI DllMain(HMODULE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}
