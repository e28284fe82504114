/*
 * network_upload6.cpp - the IPv6 gates of the connection pipeline: the
 * per-destination limit over g_net_cnt6 and the repeat suppression over
 * g_upl_time6, with the windows, limits and capacities of the IPv4 tables
 * (network_upload.cpp, whose steps they run).  An event past both goes on
 * through the IPv4 pipeline with its RFC 5952 texts.
 *
 * Worker thread only, inside the IPv6 router's call; no lock.
 */
#include "src/network_upload6.h"
#include "src/network_upload6_test.h"

#include <string.h>

#include "src/clt_net_impl.h"
#include "src/clt_net_impl6.h"
#include "src/common6.h"
#include "src/network_upload.h"
#include "src/stats.h"
#include "src/table_keys6.h"

uint32_t g_net_cnt6_build_time = 0;
uint32_t g_upl6_clean_time = 0;

namespace {

net_cnt6_key make_net_cnt6_key(const conn_info6 *conn)
{
    net_cnt6_key key;
    memset(&key, 0, sizeof key);
    memcpy(key.dip, conn->daddr, sizeof key.dip);
    key.dport = htons((uint16_t)conn->conn.dst_port);
    return key;
}

upl_time6_key make_upl_time6_key(const conn_info6 *conn, const char *name, uint32_t name_len)
{
    upl_time6_key key;
    memset(&key, 0, sizeof key);
    memcpy(key.sip, conn->saddr, sizeof key.sip);
    memcpy(key.dip, conn->daddr, sizeof key.dip);
    key.dport = conn->conn.dst_port;
    key.dns_crc = (name && name_len) ? velmar_crc32(name, name_len) : 0;
    return key;
}

const repeat_table k_upl_time6 = {&g_upl_time6, &g_upl6_clean_time, expire_upl_time6};

} // namespace

int check_net_cnt6(const conn_info6 *conn)
{
    uint32_t now = now_seconds();
    net_cnt6_key key = make_net_cnt6_key(conn);
    net_cnt_value *record =
        count_destination(g_net_cnt6, g_net_cnt6_build_time, &key, sizeof key, now);
    if (!record)
        return 0;
    if (tavbase_log_enabled(LOG_DEBUG)) {
        char ip[IPV6_TEXT_SIZE];
        format_ipv6(key.dip, ip);
        LOG_D("[%s]:%u: cnt: %ld, cap_time: %u", ip, (unsigned)conn->conn.dst_port, record->cnt,
              now);
    }
    return over_net_cnt_limit(record) ? -1 : 0;
}

int check_upl_time6(const conn_info6 *conn, const char *name, uint32_t name_len)
{
    uint32_t now = now_seconds();
    upl_time6_key key = make_upl_time6_key(conn, name, name_len);
    if (!g_upl_time6)
        return 0;
    if (check_repeat(k_upl_time6, &key, sizeof key, now) != REPEAT_SUPPRESSED)
        return 0;
    if (tavbase_log_enabled(LOG_DEBUG)) {
        char sip[IPV6_TEXT_SIZE], dip[IPV6_TEXT_SIZE];
        format_ipv6(key.sip, sip);
        format_ipv6(key.dip, dip);
        LOG_D("[%s]-[%s]:%u, dns_crc:%d has upload in %u seconds!", sip, dip, key.dport,
              (int32_t)key.dns_crc, (uint32_t)g_upl_time_interval);
    }
    return -1;
}

int expire_upl_time6(const void *key, uint32_t key_len, void *value, void *context)
{
    if (!key || !value || !context) {
        LOG_W("param illegal");
        return 0;
    }
    if (repeat_expired(value, context))
        xhash_delete(g_upl_time6, key, key_len);
    return 0;
}

void report_connection6(conn_info6 *conn6, int32_t conn_kind, const char *name, uint32_t name_len)
{
    conn_info *conn = &conn6->conn;
    if (conn->dst_port != DNS_PORT && check_net_cnt6(conn6) == -1)
        return;
    if (check_upl_time6(conn6, name, name_len) == -1) {
        stat_inc(g_stats.upload_merge);
        return;
    }
    format_ipv6(conn6->saddr, conn->src_ip);
    format_ipv6(conn6->daddr, conn->dst_ip);
    report_passed_connection(conn, conn_kind, name, name_len);
}
