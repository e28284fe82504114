/*
 * dns_query.cpp - the DNS cache resolver and the network event router.
 *
 * The resolver keeps a table from IPv4 address to domain name, filled from
 * the local DNS client's resolver cache: it lists the names the cache holds,
 * asks the client for each name's records with a query answered from the
 * cache alone (never from the wire), and stores the name under the address
 * of every A record.  Addresses that stay unresolved are counted, so that
 * after a few misses the router stops refreshing the table for them.
 *
 * The router is the module's own network event handler ("handle_event"):
 * it turns each network event into a conn_info, resolves the destination
 * and hands the event to the connection pipeline; listen events go to the
 * listening pipeline.
 *
 * Everything runs on the worker thread.  The router holds the tables lock
 * (clt_net_impl.h) while it routes one event, so that a diagnostic dump
 * sees the tables before or after it.
 */
#include "src/dns_query.h"
/* The tables and the seams live in the test header, which this file, their
 * owner, includes. */
#include "src/dns_query_test.h"

#include <stdlib.h>
#include <string.h>

#include "plugins/cap_process_utils.h"
#include "src/clt_net_impl.h"
#include "src/dns_query6.h"
#include "src/listening_upload.h"
#include "src/network_upload.h"

/* ---- state ------------------------------------------------------------- */

/* The two tables belong to the worker thread: created by init_dns_query at
 * each start, destroyed by release_dns_tables at its tear-down. */
xhash *g_dns_table = nullptr;
xhash *g_internal_ip = nullptr;

/* Process-wide, never reset by a new worker thread: a restart while the
 * table has no room still goes through the clear window first. */
int32_t g_dns_room = 1;
int32_t g_dns_latest_clear = 0;

/* Found once per start; the library stays loaded for the life of the process. */
DnsGetCacheDataTable_fn g_dns_get_cache_table = nullptr;
DnsApiFree_fn g_dns_api_free = nullptr;

dns_client_calls g_dns_client = {DnsQuery_W, DnsFree};
router_sinks g_router_sinks = {report_connection, report_listening};

/* ---- resolver ---------------------------------------------------------- */

/* GetProcAddress hands out a generic function pointer; void (*)(void) is the
 * type that converts to any other without a mismatch. */
template <typename Fn> static Fn proc_as(FARPROC proc)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(proc));
}

int init_dns_query(void)
{
    HMODULE dnsapi = LoadLibraryW((LPCWSTR)u"DNSAPI.dll");
    if (!dnsapi) {
        LOG_W("load library failed");
        return -1;
    }
    g_dns_get_cache_table =
        proc_as<DnsGetCacheDataTable_fn>(GetProcAddress(dnsapi, "DnsGetCacheDataTable"));
    if (!g_dns_get_cache_table) {
        LOG_W("get DnsGetCacheDataTable func failed");
        return -1;
    }
    g_dns_api_free = proc_as<DnsApiFree_fn>(GetProcAddress(dnsapi, "DnsApiFree"));
    if (!g_dns_api_free) {
        LOG_W("get DnsApiFree func failed");
        return -1;
    }
    g_dns_table = xhash_create(free, 0);
    if (!g_dns_table) {
        LOG_W("create dns table failed");
        return -1;
    }
    g_internal_ip = xhash_create(nullptr, 0);
    if (!g_internal_ip) {
        LOG_W("create internal ip table failed");
        return -1;
    }
    return 0;
}

int refresh_dns_table(void)
{
    DNS_CACHE_ENTRY *entry = nullptr;
    /* Without the two functions (no successful start) the cache cannot be
     * listed, which the router already treats as "unresolved". */
    if (!g_dns_get_cache_table || !g_dns_api_free || !g_dns_get_cache_table(&entry)) {
        LOG_W("DnsGetCacheDataTable failed");
        return -1;
    }
    while (entry) {
        DNS_CACHE_ENTRY *next = entry->pNext; /* taken before the entry is released */
        /* An entry without a name has nothing to query. */
        if (entry->pszName) {
            if (entry->wType != 0)
                query_dns_name(entry->pszName, entry->wType);
            if (entry->wDataLength != 0)
                query_dns_name(entry->pszName, entry->wDataLength);
            if (entry->wExtraType != 0)
                query_dns_name(entry->pszName, entry->wExtraType);
            g_dns_api_free(entry->pszName);
        }
        g_dns_api_free(entry);
        entry = next;
    }
    return 0;
}

/* Stores the name under the record's address when the name converts to a
 * non-empty ANSI text; a failed or empty conversion skips the record. */
static void store_a_record(LPCWSTR name, const DNS_RECORDW *record)
{
    struct in_addr address;
    address.s_addr = record->Data.A.IpAddress;
    LOG_D("%S IP: %s\n", name, inet_ntoa(address));

    char ansi[DNS_NAME_BUF_SIZE];
    if (dns_name_to_ansi(name, ansi))
        store_dns_name(record->Data.A.IpAddress, ansi);
}

bool dns_name_to_ansi(LPCWSTR name, char (&ansi)[DNS_NAME_BUF_SIZE])
{
    memset(ansi, 0, sizeof ansi);
    int written = WideCharToMultiByte(CP_ACP, 0, name, -1, ansi, (int)sizeof(ansi), nullptr,
                                      nullptr);
    return written > 0 && ansi[0] != '\0';
}

int query_dns_name(LPCWSTR name, uint16_t type)
{
    DNS_RECORDW *records = nullptr;
    if (g_dns_client.query(name, type, DNS_QUERY_OPTIONS, nullptr, &records, nullptr) != 0) {
        LOG_W("can not query %S %d", name, (int)type);
        return -1;
    }
    for (const DNS_RECORDW *record = records; record; record = record->pNext) {
        LOG_D("Dns: %S, Type: %d", name, (int)type);
        if (record->wType == DNS_TYPE_A)
            store_a_record(name, record);
        else if (record->wType == DNS_TYPE_AAAA)
            store_aaaa_record(name, record);
        else
            LOG_D("%d not support\n", (int)record->wType);
    }
    if (records)
        g_dns_client.free_list(records, DnsFreeRecordList);
    return 0;
}

/* True while the latest clear lies DNS_CLEAR_INTERVAL seconds or less in
 * the past.  The difference is taken in 32-bit two's complement, as the
 * clock's own width gives it; a clock that went back before the latest
 * clear does not hold the clear off. */
static bool within_clear_window(int32_t now, int32_t latest_clear)
{
    int32_t elapsed = (int32_t)((uint32_t)now - (uint32_t)latest_clear);
    return elapsed <= DNS_CLEAR_INTERVAL && latest_clear <= now;
}

int store_dns_name(uint32_t address, const char *name)
{
    return store_name_in(g_dns_table, g_dns_room, g_dns_latest_clear, &address, sizeof(address),
                         name);
}

int store_name_in(xhash *table, int32_t &room, int32_t &latest_clear, const void *key,
                  uint32_t key_len, const char *name)
{
    if (room == 0) {
        int32_t now = _time32(nullptr);
        if (within_clear_window(now, latest_clear)) {
            LOG_W("last clear time is %d, interval is %d, cur time is %d", latest_clear,
                  (int)DNS_CLEAR_INTERVAL, now);
            return 0;
        }
        /* The table is emptied as a whole, at most once a window. */
        xhash_clear(table);
        latest_clear = now;
        room = 1;
    }
    char *copy = _strdup(name);
    if (!copy) {
        LOG_W("strdup val: %s failed", name);
        return 0;
    }
    /* A failed insert leaves the copy with us. */
    if (xhash_insert(table, key, key_len, copy) != 0) {
        free(copy);
        return 0;
    }
    if (xhash_count(table) > (unsigned)DNS_TABLE_MAX) {
        LOG_W("dns table reach max size: %d", (int)DNS_TABLE_MAX);
        room = 0;
    }
    return 0;
}

void count_internal_ip(uint32_t address)
{
    count_miss_in(g_internal_ip, &address, sizeof(address));
}

void count_miss_in(xhash *table, const void *key, uint32_t key_len)
{
    void *value = nullptr;
    if (xhash_search(table, key, key_len, &value) == 0) {
        /* The miss count lives in the value slot itself. */
        int32_t times = (int32_t)(intptr_t)value;
        LOG_D("find node, times: %d", times);
        xhash_insert(table, key, key_len, (void *)(intptr_t)(times + 1));
        return;
    }
    if (xhash_count(table) > (unsigned)INTERNAL_IP_MAX) {
        LOG_W("internal ip reach max size: %d", (int)INTERNAL_IP_MAX);
        return;
    }
    xhash_insert(table, key, key_len, (void *)(intptr_t)0);
}

void release_dns_tables(void)
{
    if (g_dns_table) {
        xhash_destroy(g_dns_table);
        g_dns_table = nullptr;
    }
    if (g_internal_ip) {
        xhash_destroy(g_internal_ip);
        g_internal_ip = nullptr;
    }
}

/* ---- router ------------------------------------------------------------ */

static_assert((int)LISTEN_ADDR_SIZE >= (int)IPV4_DOTTED_SIZE);

static void route_listen(const net_event_record *record)
{
    char addr[LISTEN_ADDR_SIZE] = {0};
    format_ipv4(record->laddr, addr);
    g_router_sinks.listening(record->pid, addr, ntohs(record->lport));
}

/* The addresses go over as the record has them; the pipeline makes their
 * texts once the event has passed its gates (common.h). */
static void fill_conn_info(conn_info *conn, const net_event_record *record)
{
    conn->pid = record->pid;
    conn->connect_status = record->connect_status;
    conn->proc = nullptr;
    memcpy(conn->protocol, "tcp", sizeof(conn->protocol));
    conn->src_port = ntohs(record->sport);
    conn->dst_port = ntohs(record->dport);
    conn->saddr = record->saddr;
    conn->daddr = record->daddr;
}

bool is_internal_in(xhash *table, const void *key, uint32_t key_len)
{
    void *value = nullptr;
    if (xhash_search(table, key, key_len, &value) != 0)
        return false;
    return (int32_t)(intptr_t)value >= INTERNAL_IP_MISSES;
}

const char *lookup_name_in(xhash *table, const void *key, uint32_t key_len)
{
    void *value = nullptr;
    if (xhash_search(table, key, key_len, &value) != 0)
        return nullptr;
    return (const char *)value;
}

/* An address is internal once it has missed five times (count 4 or more). */
static bool is_internal_ip(uint32_t address)
{
    return is_internal_in(g_internal_ip, &address, sizeof(address));
}

static const char *lookup_dns_name(uint32_t address)
{
    return lookup_name_in(g_dns_table, &address, sizeof(address));
}

/* The destination's name from the table, refreshing it from the resolver
 * cache once when the address is missing; null when unresolved.  The name
 * stays owned by g_dns_table. */
static const char *resolve_destination(uint32_t address)
{
    if (is_internal_ip(address)) {
        LOG_D("%u is a internal ip", address);
        return nullptr;
    }
    const char *name = lookup_dns_name(address);
    if (name)
        return name;
    /* A cache that cannot be listed is no miss: the next event tries again. */
    if (refresh_dns_table() != 0)
        return nullptr;
    name = lookup_dns_name(address);
    if (name)
        return name;
    count_internal_ip(address);
    LOG_D("can not find %u dns", address);
    return nullptr;
}

static void route_event(const net_event_record *record)
{
    if (record->kind == NET_EVENT_KIND_LISTEN) {
        route_listen(record);
        return;
    }
    if (record->kind != NET_EVENT_KIND_NETWORK)
        return;

    conn_info conn = {};
    fill_conn_info(&conn, record);
    /* Inbound connections are resolved and counted too, though their name
     * is not passed on. */
    const char *name = resolve_destination(record->daddr);

    if (record->type == NET_EVENT_OUTBOUND) {
        if (name)
            g_router_sinks.connection(&conn, CONN_KIND_NAMED, name, (uint32_t)strlen(name));
        else
            g_router_sinks.connection(&conn, CONN_KIND_UNNAMED, nullptr, 0);
        return;
    }
    g_router_sinks.connection(&conn, CONN_KIND_INBOUND, nullptr, 0);
    cap_add_app_type(record->pid, "other_lp", 8);
}

/* The router and the pipelines change the tables that the diagnostic dumps
 * read, so they run under the tables lock; the other handlers of the
 * dispatch do not. */
void handle_event(net_event_record *record, handler_node * /*node*/)
{
    tables_lock();
    route_event(record);
    tables_unlock();
}
