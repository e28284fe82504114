/*
 * dns_query6.cpp - the IPv6 side of the resolver and the router.
 *
 * The resolver's refresh (dns_query.cpp) hands every AAAA record it finds
 * here; the name goes into g_dns_table6 under the 16-byte address, with the
 * IPv4 table's bound and clear window (dns_query.h's shared steps).  The
 * router takes the IPv6 records of the IPv6 ring: listen events go to the
 * listening pipeline with the address as RFC 5952 text, connections to the
 * IPv6 entry of the connection pipeline with the destination's name, as the
 * IPv4 router does.  Addresses that stay unresolved are counted in a table
 * of their own.
 *
 * Worker thread only; the router holds the tables lock while it routes.
 */
#include "src/dns_query6.h"
#include "src/dns_query6_test.h"

#include <stdlib.h>
#include <string.h>

#include "plugins/cap_process_utils.h"
#include "src/clt_net_impl.h"
#include "src/common6.h"
#include "src/dns_query.h"
#include "src/listening_upload.h"
#include "src/network_upload.h"

xhash *g_dns_table6 = nullptr;
xhash *g_internal_ip6 = nullptr;
/* Process-wide, like the IPv4 table's: never reset by a new worker. */
int32_t g_dns6_room = 1;
int32_t g_dns6_latest_clear = 0;

router6_sinks g_router6_sinks = {report_connection6, report_listening};

static_assert((int)LISTEN_ADDR_SIZE >= (int)IPV6_TEXT_SIZE);

/* ---- resolver ---------------------------------------------------------- */

int init_dns_query6(void)
{
    g_dns_table6 = xhash_create(free, 0);
    if (!g_dns_table6) {
        LOG_W("create dns table6 failed");
        return -1;
    }
    g_internal_ip6 = xhash_create(nullptr, 0);
    if (!g_internal_ip6) {
        LOG_W("create internal ip6 table failed");
        return -1;
    }
    return 0;
}

void release_dns_tables6(void)
{
    if (g_dns_table6) {
        xhash_destroy(g_dns_table6);
        g_dns_table6 = nullptr;
    }
    if (g_internal_ip6) {
        xhash_destroy(g_internal_ip6);
        g_internal_ip6 = nullptr;
    }
}

int store_dns_name6(const uint8_t *address, const char *name)
{
    if (!g_dns_table6)
        return 0;
    return store_name_in(g_dns_table6, g_dns6_room, g_dns6_latest_clear, address, 16, name);
}

/* The record's data is the 16-byte address, on both systems' layouts. */
void store_aaaa_record(LPCWSTR name, const DNS_RECORDW *record)
{
    uint8_t address[16];
    memcpy(address, &record->Data, sizeof address);
    if (tavbase_log_enabled(LOG_DEBUG)) {
        char text[IPV6_TEXT_SIZE];
        format_ipv6(address, text);
        LOG_D("%S IP: %s\n", name, text);
    }
    char ansi[DNS_NAME_BUF_SIZE];
    if (dns_name_to_ansi(name, ansi))
        store_dns_name6(address, ansi);
}

/* ---- router ------------------------------------------------------------ */

static void log_address6(const char *format, const uint8_t *address)
{
    if (!tavbase_log_enabled(LOG_DEBUG))
        return;
    char text[IPV6_TEXT_SIZE];
    format_ipv6(address, text);
    LOG_D(format, text);
}

/* As resolve_destination: the table, one refresh when the address is
 * missing, and a miss counted when it is missing still. */
static const char *resolve_destination6(const uint8_t *address)
{
    if (is_internal_in(g_internal_ip6, address, 16)) {
        log_address6("%s is a internal ip", address);
        return nullptr;
    }
    const char *name = lookup_name_in(g_dns_table6, address, 16);
    if (name)
        return name;
    if (refresh_dns_table() != 0)
        return nullptr;
    name = lookup_name_in(g_dns_table6, address, 16);
    if (name)
        return name;
    count_miss_in(g_internal_ip6, address, 16);
    log_address6("can not find %s dns", address);
    return nullptr;
}

static void route_listen6(const net_event_record6 *record)
{
    char addr[LISTEN_ADDR_SIZE] = {0};
    format_ipv6(record->saddr, addr);
    g_router6_sinks.listening(record->pid, addr, ntohs(record->sport));
}

static void fill_conn_info6(conn_info6 *conn6, const net_event_record6 *record)
{
    conn_info *conn = &conn6->conn;
    conn->pid = record->pid;
    conn->connect_status = record->connect_status;
    conn->proc = nullptr;
    memcpy(conn->protocol, "tcp", sizeof(conn->protocol));
    conn->src_port = ntohs(record->sport);
    conn->dst_port = ntohs(record->dport);
    memcpy(conn6->saddr, record->saddr, sizeof conn6->saddr);
    memcpy(conn6->daddr, record->daddr, sizeof conn6->daddr);
}

static void route_event6(const net_event_record6 *record)
{
    if (record->kind == NET_EVENT_KIND_LISTEN) {
        route_listen6(record);
        return;
    }
    if (record->kind != NET_EVENT_KIND_NETWORK)
        return;

    conn_info6 conn = {};
    fill_conn_info6(&conn, record);
    const char *name = resolve_destination6(record->daddr);

    if (record->type == NET_EVENT_OUTBOUND) {
        if (name)
            g_router6_sinks.connection(&conn, CONN_KIND_NAMED, name, (uint32_t)strlen(name));
        else
            g_router6_sinks.connection(&conn, CONN_KIND_UNNAMED, nullptr, 0);
        return;
    }
    g_router6_sinks.connection(&conn, CONN_KIND_INBOUND, nullptr, 0);
    cap_add_app_type(record->pid, "other_lp", 8);
}

void handle_event6(const net_event_record6 *record)
{
    tables_lock();
    route_event6(record);
    tables_unlock();
}
