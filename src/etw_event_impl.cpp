/*
 * etw_event_impl.cpp - event capture and dispatch.
 *
 * The ETW capture module calls capture_callback on its own thread; the
 * callback drops default events, translates the rest into 40-byte
 * net_event_records and pushes them into the event ring, the one hand-over
 * point to the worker thread.  The worker's main loop drains one record per
 * iteration and hands a copy to every registered handler.  Other plug-ins
 * register handlers through two exports, from any thread.
 */
#include "src/etw_event_impl.h"
/* The ring's layout and the single steps live in the test header, which
 * this file, their owner, includes. */
#include "src/etw_event_impl_test.h"

#include <stdlib.h>
#include <string.h>

#include "agent/tavbase/tavbase.h"
#include "src/common.h"
#include "src/dns_query.h"
#include "src/etw_event6.h"
#define EVENT_RING_LOG_FILE "etw_event_impl.cpp"
#include "src/event_ring_ops.h"
#include "src/list.h"
#include "src/stats.h"

/* ---- event ring ------------------------------------------------------- */

/* Created and released by the worker thread; the capture thread only pushes
 * between enable_capture and disable_capture, which order it against both. */
event_ring *g_event_ring = nullptr;

#define RING_WAIT_MS 5000

int create_event_ring(void)
{
    event_ring *ring = ring_make<EVENT_RING_RECORD_SIZE>();
    if (ring) {
        ring->ready_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ring->ready_event) {
            free(ring->block);
            ring = nullptr;
        }
    }
    if (!ring) {
        LOG_E("create process ring buffer failed\n");
        return -1;
    }
    g_event_ring = ring;
    return 0;
}

void set_event_ring_counts_for_test(uint32_t count)
{
    ring_set_counts(g_event_ring, count);
}

/* Producer side: the capture thread only. */
int push_event(const net_event_record *record)
{
    event_ring *ring = g_event_ring;
    if (!ring)
        return -1;
    return ring_push<EVENT_RING_RECORD_SIZE>(ring, record);
}

/* Consumer side: the worker thread only.  Waits only when the ring looks
 * empty; one signal is set per push, but records are also taken without
 * waiting, so a signal may be stale and the counters are checked again.
 * The IPv6 ring signals the same event (etw_event6.cpp), so a wait here
 * also ends for its records, which the main loop takes next. */
int drain_event_ring(void)
{
    event_ring *ring = g_event_ring;
    if (!ring)
        return -1;
    uint32_t taken = ring->read_count.load(std::memory_order_relaxed);
    if (ring->consumer_write_copy == taken && !ring_has_record(ring, taken) &&
        !ring_has_record_after_pause(ring, taken)) {
        DWORD wait = WaitForSingleObject(ring->ready_event, RING_WAIT_MS);
        if (wait == WAIT_TIMEOUT)
            return 0;
        if (wait != WAIT_OBJECT_0) {
            LOG_E("Wait ring out failed: %d\n", -1);
            return -1;
        }
        if (!ring_has_record(ring, taken))
            return 0;
    }
    net_event_record record;
    ring_take<EVENT_RING_RECORD_SIZE>(ring, taken, &record);

    dispatch_event(&record);
    return 0;
}

/* Records still waiting are discarded: capture is already unregistered, so
 * the drops it counted are all in and are logged now. */
void release_event_ring(void)
{
    event_ring *ring = g_event_ring;
    if (!ring)
        return;
    ring_log_drops(ring);
    g_event_ring = nullptr;
    CloseHandle(ring->ready_event);
    free(ring->block);
}

/* ---- handler registry ------------------------------------------------- */

/* The list and its lock belong to the registry between
 * init_handler_registry and release_handler_registry (worker thread).  The
 * exports may come from any thread at any time, so they announce
 * themselves in s_registry_users and then check s_registry_live; the
 * release clears s_registry_live and waits for s_registry_users to drain
 * before it frees a node or destroys the lock.  Both sides use sequentially
 * consistent operations, so at least one of them sees the other. */
static handler_node s_handler_list = {nullptr, {0}, &s_handler_list, &s_handler_list};
static th_mutex_t s_handler_lock = nullptr;
static std::atomic<bool> s_registry_live{false};
static std::atomic<int> s_registry_users{0};
/* Set while this thread walks the list: the lock is not recursive, so a
 * handler that calls an export from inside the walk is refused. */
static thread_local bool t_dispatching = false;

#define REGISTRY_DRAIN_POLL_MS 1

static bool registry_enter(void)
{
    s_registry_users.fetch_add(1);
    if (s_registry_live.load())
        return true;
    s_registry_users.fetch_sub(1);
    return false;
}

static void registry_leave(void)
{
    s_registry_users.fetch_sub(1);
}

/* Refuses calls that cannot be served: from inside the dispatch walk, or
 * while no registry exists.  On true the caller must registry_leave(). */
static bool registry_usable(const char *what)
{
    if (t_dispatching) {
        LOG_E("%s refused: called from inside a network event handler", what);
        return false;
    }
    if (!registry_enter()) {
        LOG_E("%s refused: the handler list does not exist", what);
        return false;
    }
    return true;
}

static bool handler_list_lock(void)
{
    if (th_mutex_lock(&s_handler_lock) != 0) {
        LOG_E("lock failed");
        return false;
    }
    return true;
}

static bool handler_list_unlock(void)
{
    if (th_mutex_unlock(&s_handler_lock) != 0) {
        LOG_E("unlock failed");
        return false;
    }
    return true;
}

int init_handler_registry(void)
{
    list_make_empty(&s_handler_list);
    if (th_mutex_init(&s_handler_lock) != 0) {
        LOG_E("mutex init fail");
        LOG_E("init_handler_lsit failed ");
        return -1;
    }
    s_registry_live.store(true);
    LOG_I("init handler list success.");
    return 0;
}

static uint32_t add_handler(net_event_handler handler, const char *name)
{
    if (!handler_list_lock())
        return 0xFFFFFFFFu;
    handler_node *node = static_cast<handler_node *>(malloc(sizeof(handler_node)));
    if (!node) {
        LOG_E("add handler func in list failed,reason: out of memory");
        handler_list_unlock();
        return 0xFFFFFFFFu;
    }
    node->handler = handler;
    str_snprintf(node->name, HANDLER_NAME_SIZE, "%s", name);
    list_push_back(&s_handler_list, node);
    LOG_D("register func \"%s\"", name);
    return handler_list_unlock() ? 0 : 0xFFFFFFFFu;
}

CLT_EXPORT uint32_t register_network_event_handler(net_event_handler handler, const char *name)
{
    if (!handler || !name || strnlen(name, HANDLER_NAME_SIZE) >= HANDLER_NAME_SIZE) {
        LOG_E("param is illegal.");
        return 0xFFFFFFFFu;
    }
    if (!registry_usable("register_network_event_handler"))
        return 0xFFFFFFFFu;
    uint32_t rc = add_handler(handler, name);
    registry_leave();
    return rc;
}

/* Removes the first node whose name begins with NAME (its first len
 * characters): "handle" matches "handle_event", "" matches any node. */
static uint32_t remove_handler(const char *name, size_t len)
{
    if (!handler_list_lock())
        return 0xFFFFFFFFu;
    for (handler_node *node = s_handler_list.next; node != &s_handler_list; node = node->next) {
        if (strncmp(node->name, name, len) == 0) {
            LOG_D("already unregister callback func \"%s\"", name);
            list_unlink(node);
            free(node);
            break;
        }
    }
    return handler_list_unlock() ? 0 : 0xFFFFFFFFu;
}

CLT_EXPORT uint32_t free_network_event_handler(const char *name)
{
    if (!name) {
        LOG_E("func name is illegal.");
        return 0xFFFFFFFFu;
    }
    size_t len = strlen(name);
    if (len >= HANDLER_NAME_SIZE) {
        LOG_E("max func name length is 64, now func name length is %d", (int)len);
        return 0xFFFFFFFFu;
    }
    LOG_D("need to unregister callback func name is \"%s\"", name);
    if (!registry_usable("free_network_event_handler"))
        return 0xFFFFFFFFu;
    uint32_t rc = remove_handler(name, len);
    registry_leave();
    return rc;
}

/* Worker thread only.  The next link is taken before each call; the lock
 * keeps other threads from unlinking nodes during the walk. */
void dispatch_event(net_event_record *record)
{
    if (s_registry_live.load() && handler_list_lock()) {
        t_dispatching = true;
        handler_node *node = s_handler_list.next;
        while (node != &s_handler_list) {
            handler_node *next = node->next;
            node->handler(record, node);
            node = next;
        }
        t_dispatching = false;
        handler_list_unlock();
    }
    LOG_D("handeler_list over");
}

/* Worker thread only.  Refuses new callers first, waits for those already
 * inside (each holds the lock only for a list operation), then frees. */
void release_handler_registry(void)
{
    if (!s_registry_live.load())
        return;
    s_registry_live.store(false);
    while (s_registry_users.load() != 0)
        Sleep(REGISTRY_DRAIN_POLL_MS);
    list_free_all(&s_handler_list);
    th_mutex_destroy(&s_handler_lock);
    s_handler_lock = nullptr;
}

/* Whether the router is in the list already (worker thread; it alone adds
 * the router, so the answer holds until it registers). */
static bool router_registered(void)
{
    bool found = false;
    if (!registry_enter())
        return false;
    if (handler_list_lock()) {
        for (handler_node *node = s_handler_list.next; node != &s_handler_list;
             node = node->next) {
            if (node->handler == handle_event && strcmp(node->name, ROUTER_NAME) == 0) {
                found = true;
                break;
            }
        }
        handler_list_unlock();
    }
    registry_leave();
    return found;
}

/* ---- capture ---------------------------------------------------------- */

#define ETW_MODULE "zel_etw.2.dll"
#define ETW_SET_CB_SYMBOL "etw_set_cb"
enum { ETW_MODULE_MISSING = -100, ETW_SYMBOL_MISSING = -101 };

/* Bound at the first enable or disable, kept for the life of the process;
 * the module handle is not kept (the module is never closed once bound). */
static std::atomic<etw_set_cb_fn> s_etw_set_cb{nullptr};

static int bind_etw_set_cb(etw_set_cb_fn *out)
{
    etw_set_cb_fn fn = s_etw_set_cb.load(std::memory_order_acquire);
    if (!fn) {
        void *module = dll_open(ETW_MODULE);
        if (!module)
            return ETW_MODULE_MISSING;
        fn = reinterpret_cast<etw_set_cb_fn>(dll_get_addr(module, ETW_SET_CB_SYMBOL));
        if (!fn) {
            dll_close(module);
            return ETW_SYMBOL_MISSING;
        }
        s_etw_set_cb.store(fn, std::memory_order_release);
    }
    *out = fn;
    return 0;
}

static int32_t set_capture_callback(etw_callback callback)
{
    etw_set_cb_fn fn = nullptr;
    int rc = bind_etw_set_cb(&fn);
    if (rc != 0)
        return rc;
    return fn(ETW_EVENT_MASK, callback);
}

void reset_capture_binding_for_test(void)
{
    s_etw_set_cb.store(nullptr, std::memory_order_release);
}

void set_capture_binding_for_test(etw_set_cb_fn fn)
{
    s_etw_set_cb.store(fn, std::memory_order_release);
}

int enable_capture(void)
{
    enable_capture6();
    int32_t rc = set_capture_callback(capture_callback);
    if (rc >= 0) {
        /* Enabling again after the switch was off or changed must not add
         * a second router: each record would reach it once per node. */
        if (!router_registered())
            register_network_event_handler(handle_event, ROUTER_NAME);
        return 0;
    }
    LOG_E("enable etw proc failed %d\n", rc);
    if (rc == ETW_MODULE_MISSING || rc == ETW_SYMBOL_MISSING)
        LOG_W("etw not enable");
    return -1;
}

/* Returns only once the capture module will not call the callback again
 * (its promise for a null callback), so the ring may be released next. */
void disable_capture(void)
{
    set_capture_callback(nullptr);
    disable_capture6();
}

/* ---- capture callback and default filter ------------------------------ */

/* Default-filter state: filled by the first network event for which the
 * manager address is known, then kept for the life of the process.  Used on
 * the capture thread only; atomics so that a test may reset it from its own
 * thread between captures. */
static std::atomic<bool> s_filter_filled{false};
static std::atomic<uint32_t> s_mgr_ip{0};
static std::atomic<uint32_t> s_own_pid{0};

/* An IPv4 address as it lies in memory, network byte order. */
static uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

void reset_default_filter_for_test(void)
{
    s_filter_filled.store(false);
    s_mgr_ip.store(0);
    s_own_pid.store(0);
}

static int fill_default_filter(void)
{
    char text[16];
    memset(text, 0, sizeof text);
    if (get_mgr_ip(text) != 0)
        return -1;
    uint32_t mgr_ip = (uint32_t)strtoul(text, nullptr, 10);
    uint32_t pid = GetCurrentProcessId();
    s_mgr_ip.store(mgr_ip, std::memory_order_relaxed);
    s_own_pid.store(pid, std::memory_order_relaxed);
    LOG_I("mgr ip: %u, pid: %u", mgr_ip, pid);
    s_filter_filled.store(true, std::memory_order_release);
    return 0;
}

static bool is_default_address(uint32_t addr, uint32_t mgr_ip)
{
    static const uint32_t loopback = ipv4(127, 0, 0, 1);
    static const uint32_t broadcast = ipv4(255, 255, 255, 255);
    return addr == loopback || addr == broadcast || addr == mgr_ip || addr == 0;
}

int check_default_event(const etw_record *record)
{
    if (!s_filter_filled.load(std::memory_order_acquire) && fill_default_filter() != 0)
        return -1;
    uint32_t mgr_ip = s_mgr_ip.load(std::memory_order_relaxed);
    if (is_default_address(record->saddr, mgr_ip) || is_default_address(record->daddr, mgr_ip) ||
        record->pid == s_own_pid.load(std::memory_order_relaxed) || record->sport == 0 ||
        record->dport == 0) {
        LOG_D("filter default event");
        return -1;
    }
    return 0;
}

static void translate_network(const etw_record *in, net_event_record *out)
{
    out->kind = NET_EVENT_KIND_NETWORK;
    out->type = in->direction;
    out->pid = in->pid;
    out->connect_status = in->connect_status;
    memcpy(out->carry, in->carry, sizeof out->carry);
    out->saddr = in->saddr;
    out->sport = in->sport;
    out->daddr = in->daddr;
    out->dport = in->dport;
}

/* A listen record uses only the first 16 bytes of the capture record. */
static void translate_listen(const etw_record *in, net_event_record *out)
{
    out->kind = NET_EVENT_KIND_LISTEN;
    out->type = in->direction;
    out->pid = in->pid;
    out->laddr = in->saddr;
    out->lport = in->sport;
}

static void log_record(const net_event_record *r)
{
    if (r->kind == NET_EVENT_KIND_NETWORK)
        LOG_D("==network\ntype: %d\nsaddr: %u\nsport: %u\ndaddr: %u\ndport: %u\npid: "
              "%u\nconnect_status: %u\n",
              (int)r->type, r->saddr, (unsigned)r->sport, r->daddr, (unsigned)r->dport, r->pid,
              r->connect_status);
    else
        LOG_D("==listen\ntype: %d\nladdr: %u\nlport: %u\npid: %u\n", (int)r->type, r->laddr,
              (unsigned)r->lport, r->pid);
}

/* The capture thread.  Nothing here allocates or waits, apart from reading
 * server.ini while the filter state is unfilled; a full ring drops. */
int32_t capture_callback(int32_t event_type, void *raw)
{
    const etw_record *in = static_cast<const etw_record *>(raw);
    net_event_record out;
    memset(&out, 0, sizeof out);

    if (event_type == ETW_EVENT_NETWORK) {
        if (check_default_event(in) != 0) {
            stat_inc(g_stats.default_filter);
            return -1;
        }
        translate_network(in, &out);
        if (in->direction == NET_EVENT_OUTBOUND)
            stat_inc(g_stats.tcp_cnt_cap);
        else if (in->direction == NET_EVENT_INBOUND)
            stat_inc(g_stats.tcp_act_cap);
        else
            return -1;
    } else if (event_type == ETW_EVENT_LISTEN) {
        if (in->saddr == ipv4(127, 0, 0, 1)) {
            LOG_D("filter default event");
            stat_inc(g_stats.default_filter);
            return -1;
        }
        translate_listen(in, &out);
        stat_inc(g_stats.tcp_lis_cap);
    } else {
        return -1;
    }

    log_record(&out);
    stat_inc(g_stats.total_cap);
    return push_event(&out);
}
