/*
 * clt_net_impl6.cpp - the IPv6 tables of the connection pipeline and their
 * entries in the diagnostic dumps; see clt_net_impl6.h.
 *
 * Tables of their own, so that an IPv4 table's entries, count and capacity
 * mean what they always meant; the same settings govern both.
 */
#include "src/clt_net_impl6.h"

#include <stdlib.h>
#include <string.h>

#include "src/clt_net_impl.h"
#include "src/common.h"
#include "src/common6.h"
#include "src/table_keys6.h"

xhash *g_net_cnt6 = nullptr;
xhash *g_upl_time6 = nullptr;

int init_clt_net_impl6(void)
{
    if (!(g_net_cnt6 = xhash_create(free, 0))) {
        LOG_E("%s", "g_net_cnt6 init error");
        return -1;
    }
    if (!(g_upl_time6 = xhash_create(nullptr, 0))) {
        LOG_E("%s", "g_upl_time6 init error");
        return -1;
    }
    return 0;
}

void free_clt_net_impl6(void)
{
    if (g_net_cnt6) {
        xhash_destroy(g_net_cnt6);
        g_net_cnt6 = nullptr;
    }
    if (g_upl_time6) {
        xhash_destroy(g_upl_time6);
        g_upl_time6 = nullptr;
    }
}

uint32_t net_cnt6_count(void) { return g_net_cnt6 ? xhash_count(g_net_cnt6) : 0; }
uint32_t upl_time6_count(void) { return g_upl_time6 ? xhash_count(g_upl_time6) : 0; }

int dump_net_cnt6_entry(const void *key, uint32_t, void *value, void *context)
{
    if (!key || !value) {
        LOG_W("param illegal");
        return 0;
    }
    net_cnt6_key k;
    memcpy(&k, key, sizeof k);
    const net_cnt_value *v = (const net_cnt_value *)value;
    char ip[IPV6_TEXT_SIZE];
    format_ipv6(k.dip, ip);
    LOG_DUMP("[%s]:%d-->%u", ip, (int)ntohs((uint16_t)k.dport), v->cnt);
    if (context && v->cnt > (uint32_t)g_catch_net_cnt_max)
        ++*(uint32_t *)context;
    return 0;
}

int dump_upl_time6_entry(const void *key, uint32_t, void *value, void *)
{
    if (!key || !value) {
        LOG_W("param illegal");
        return 0;
    }
    upl_time6_key k;
    memcpy(&k, key, sizeof k);
    char sip[IPV6_TEXT_SIZE], dip[IPV6_TEXT_SIZE];
    format_ipv6(k.sip, sip);
    format_ipv6(k.dip, dip);
    LOG_DUMP("[%s]-[%s]:%u-->%u", sip, dip, k.dport, (uint32_t)(uintptr_t)value);
    return 0;
}

void dump_net_cnt6(uint32_t *over_limit)
{
    if (g_net_cnt6)
        xhash_walk(g_net_cnt6, over_limit, dump_net_cnt6_entry);
}

void dump_upl_time6(void)
{
    if (g_upl_time6)
        xhash_walk(g_upl_time6, nullptr, dump_upl_time6_entry);
}
