/*
 * etw_event6.cpp - IPv6 event capture: the IPv6 ring, the IPv6 capture
 * callback with its default filter, and the callback's registration.
 *
 * Beside the IPv4 path of etw_event_impl.cpp and built like it: the capture
 * module calls capture_callback6 on its own thread, the callback drops
 * default events, translates the rest into net_event_record6s and pushes
 * them into a ring of the same discipline (event_ring_ops.h), which the
 * worker drains in the same main loop.  The same counters count the same
 * things.  The records go only to the module's router (dns_query6.h).
 *
 * What differs, and why:
 *  - the default addresses are ::1 and :: (IPv6 has no broadcast), and the
 *    manager's address is dropped only when server.ini names it as an IPv6
 *    literal (the base library resolves host names to IPv4 only);
 *  - the capture module asks the ring's room before it offers (the room
 *    function registered with the callback), so that it holds a burst back
 *    instead of losing it: no handler of its own sees IPv6 records to count
 *    them, as it counts the IPv4 ones;
 *  - the drain tells the capture module of each record right before it
 *    routes it (etw_dispatched6, where the module has it), as the handler
 *    it keeps ahead of the router in the module's list does for IPv4, so
 *    that a reused pid is not given to the later process;
 *  - the drain takes one record and never waits: the worker waits on the
 *    IPv4 ring's event, which the IPv6 pushes signal too, and a drain that
 *    leaves records behind signals it again so that the wait ends at once.
 */
#include "src/etw_event6.h"
/* The ring and the single steps live in the test header, which this
 * file, their owner, includes. */
#include "src/etw_event6_test.h"

#include "agent/tavbase/tavbase.h"
#include "src/common.h"
#include "src/common6.h"
#include "src/dns_query6.h"
#define EVENT_RING_LOG_FILE "etw_event6.cpp"
#include "src/event_ring_ops.h"
#include "src/stats.h"

/* ---- ring --------------------------------------------------------------- */

/* Created and released by the worker thread, like the IPv4 ring; its event
 * is the IPv4 ring's, which that ring owns. */
event_ring *g_event_ring6 = nullptr;

void (*g_router6)(const net_event_record6 *record) = handle_event6;

int create_event_ring6(void)
{
    event_ring *ring = ring_make<EVENT_RING6_RECORD_SIZE>();
    if (!ring || !g_event_ring) {
        free(ring ? ring->block : nullptr);
        LOG_E("create ipv6 ring buffer failed\n");
        return -1;
    }
    ring->ready_event = g_event_ring->ready_event;
    g_event_ring6 = ring;
    return 0;
}

void set_event_ring6_counts_for_test(uint32_t count)
{
    ring_set_counts(g_event_ring6, count);
}

/* Producer side: the capture thread only. */
int push_event6(const net_event_record6 *record)
{
    event_ring *ring = g_event_ring6;
    if (!ring)
        return -1;
    return ring_push<EVENT_RING6_RECORD_SIZE>(ring, record);
}

/* Consumer side: the worker thread only. */
int drain_event_ring6(void)
{
    event_ring *ring = g_event_ring6;
    if (!ring)
        return -1;
    uint32_t taken = ring->read_count.load(std::memory_order_relaxed);
    if (ring->consumer_write_copy == taken && !ring_has_record(ring, taken))
        return 0;
    net_event_record6 record;
    ring_take<EVENT_RING6_RECORD_SIZE>(ring, taken, &record);
    /* More waiting: the IPv4 drain of the next iteration must not sleep on
     * an event whose one signal stood for several records.  Asked afresh:
     * the signal of a push seen only in an old copy may have been taken by
     * a wait already. */
    if (ring_has_record(ring, taken + 1))
        SetEvent(ring->ready_event);
    if (etw_dispatched6_fn dispatched = g_dispatched6.load(std::memory_order_acquire))
        dispatched(record.pid, record.carry);
    g_router6(&record);
    return 0;
}

/* Producer side: the slots free by the producer's look at read_count. */
uint32_t event_ring6_room(void)
{
    event_ring *ring = g_event_ring6;
    if (!ring)
        return 0;
    uint32_t written = ring->write_count.load(std::memory_order_relaxed);
    uint32_t taken = ring->read_count.load(std::memory_order_acquire);
    return EVENT_RING_CAPACITY - (written - taken);
}

void release_event_ring6(void)
{
    event_ring *ring = g_event_ring6;
    if (!ring)
        return;
    ring_log_drops(ring);
    g_event_ring6 = nullptr;
    free(ring->block);
}

/* ---- registration ------------------------------------------------------- */

#define ETW_MODULE "zel_etw.2.dll"
#define ETW_SET_CB6_SYMBOL "etw_set_cb6"

/* Bound at the first enable that finds it, kept for the life of the
 * process, like etw_set_cb's binding.  A capture module without it is
 * asked again at the next enable; nothing is logged, since the agent's own
 * capture module is such a module. */
static std::atomic<etw_set_cb6_fn> s_etw_set_cb6{nullptr};
/* Bound with it, from the same module, where that module has it. */
std::atomic<etw_dispatched6_fn> g_dispatched6{nullptr};

static etw_set_cb6_fn bind_etw_set_cb6(void)
{
    etw_set_cb6_fn fn = s_etw_set_cb6.load(std::memory_order_acquire);
    if (fn)
        return fn;
    void *module = dll_open(ETW_MODULE);
    if (!module)
        return nullptr;
    fn = reinterpret_cast<etw_set_cb6_fn>(dll_get_addr(module, ETW_SET_CB6_SYMBOL));
    if (!fn) {
        dll_close(module);
        return nullptr;
    }
    g_dispatched6.store(reinterpret_cast<etw_dispatched6_fn>(dll_get_addr(module, ETW_DISPATCHED6_SYMBOL)),
                        std::memory_order_release);
    s_etw_set_cb6.store(fn, std::memory_order_release);
    return fn;
}

void reset_capture6_binding_for_test(void)
{
    s_etw_set_cb6.store(nullptr, std::memory_order_release);
    g_dispatched6.store(nullptr, std::memory_order_release);
}

void enable_capture6(void)
{
    etw_set_cb6_fn fn = bind_etw_set_cb6();
    if (!fn)
        return;
    int32_t rc = fn(ETW_EVENT_MASK, capture_callback6, event_ring6_room);
    if (rc < 0)
        LOG_E("enable etw ipv6 capture failed %d\n", rc);
}

/* Only a binding made by an enable is used: a module never enabled has no
 * IPv6 callback to take back. */
void disable_capture6(void)
{
    etw_set_cb6_fn fn = s_etw_set_cb6.load(std::memory_order_acquire);
    if (fn)
        fn(ETW_EVENT_MASK, nullptr, nullptr);
}

/* ---- callback and default filter ---------------------------------------- */

/* Filled by the first IPv6 network event for which server.ini can be read,
 * then kept for the life of the process, as the IPv4 filter's state.  Used
 * on the capture thread only; atomics so that a test may reset it. */
static std::atomic<bool> s_filter6_filled{false};
static ipv6_addr s_mgr_ip6;
static std::atomic<uint32_t> s_own_pid6{0};

void reset_default_filter6_for_test(void)
{
    s_filter6_filled.store(false);
    memset(&s_mgr_ip6, 0, sizeof s_mgr_ip6);
    s_own_pid6.store(0);
}

static int fill_default_filter6(void)
{
    ipv6_addr mgr;
    if (read_mgr_ip6(&mgr) != 0)
        return -1;
    uint32_t pid = GetCurrentProcessId();
    s_mgr_ip6 = mgr;
    s_own_pid6.store(pid, std::memory_order_relaxed);
    char text[IPV6_TEXT_SIZE];
    format_ipv6(mgr.b, text);
    LOG_I("mgr ip6: %s, pid: %u", text, pid);
    s_filter6_filled.store(true, std::memory_order_release);
    return 0;
}

/* :: stands for "no IPv6 manager address" too, and is dropped anyway. */
static bool is_default_address6(const uint8_t *addr)
{
    return ipv6_is_loopback(addr) || ipv6_is_unspecified(addr) || ipv6_equal(addr, s_mgr_ip6.b);
}

int check_default_event6(const etw_record6 *record)
{
    if (!s_filter6_filled.load(std::memory_order_acquire) && fill_default_filter6() != 0)
        return -1;
    if (is_default_address6(record->saddr) || is_default_address6(record->daddr) ||
        record->pid == s_own_pid6.load(std::memory_order_relaxed) || record->sport == 0 ||
        record->dport == 0) {
        LOG_D("filter default event");
        return -1;
    }
    return 0;
}

static void translate_network6(const etw_record6 *in, net_event_record6 *out)
{
    out->kind = NET_EVENT_KIND_NETWORK;
    out->type = in->direction;
    out->pid = in->pid;
    out->connect_status = in->connect_status;
    memcpy(out->carry, in->carry, sizeof out->carry);
    memcpy(out->saddr, in->saddr, sizeof out->saddr);
    out->sport = in->sport;
    memcpy(out->daddr, in->daddr, sizeof out->daddr);
    out->dport = in->dport;
}

static void translate_listen6(const etw_record6 *in, net_event_record6 *out)
{
    out->kind = NET_EVENT_KIND_LISTEN;
    out->type = in->direction;
    out->pid = in->pid;
    memcpy(out->saddr, in->saddr, sizeof out->saddr);
    out->sport = in->sport;
}

/* The IPv4 lines' forms with the addresses as text: there is no one
 * number to print for an IPv6 address. */
static void log_record6(const net_event_record6 *r)
{
    if (!tavbase_log_enabled(LOG_DEBUG))
        return;
    char saddr[IPV6_TEXT_SIZE], daddr[IPV6_TEXT_SIZE];
    format_ipv6(r->saddr, saddr);
    if (r->kind == NET_EVENT_KIND_NETWORK) {
        format_ipv6(r->daddr, daddr);
        LOG_D("==network6\ntype: %d\nsaddr: %s\nsport: %u\ndaddr: %s\ndport: %u\npid: "
              "%u\nconnect_status: %u\n",
              (int)r->type, saddr, (unsigned)r->sport, daddr, (unsigned)r->dport, r->pid,
              r->connect_status);
    } else {
        LOG_D("==listen6\ntype: %d\nladdr: %s\nlport: %u\npid: %u\n", (int)r->type, saddr,
              (unsigned)r->sport, r->pid);
    }
}

/* The capture thread.  Nothing here allocates or waits, apart from reading
 * server.ini while the filter state is unfilled; a full ring drops. */
int32_t capture_callback6(int32_t event_type, void *raw)
{
    const etw_record6 *in = static_cast<const etw_record6 *>(raw);
    net_event_record6 out;
    memset(&out, 0, sizeof out);

    if (event_type == ETW_EVENT_NETWORK) {
        if (check_default_event6(in) != 0) {
            stat_inc(g_stats.default_filter);
            return -1;
        }
        translate_network6(in, &out);
        if (in->direction == NET_EVENT_OUTBOUND)
            stat_inc(g_stats.tcp_cnt_cap);
        else if (in->direction == NET_EVENT_INBOUND)
            stat_inc(g_stats.tcp_act_cap);
        else
            return -1;
    } else if (event_type == ETW_EVENT_LISTEN) {
        if (ipv6_is_loopback(in->saddr)) {
            LOG_D("filter default event");
            stat_inc(g_stats.default_filter);
            return -1;
        }
        translate_listen6(in, &out);
        stat_inc(g_stats.tcp_lis_cap);
    } else {
        return -1;
    }

    log_record6(&out);
    stat_inc(g_stats.total_cap);
    return push_event6(&out);
}
