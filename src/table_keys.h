/*
 * table_keys.h - the key and value layouts of the reporting tables: the
 * limiter's and the repeat suppression's, written by the connection
 * pipeline (network_upload.cpp) and read back by the diagnostic dumps
 * (clt_net_impl.cpp), and the times that g_upl_time and g_listen_port keep
 * in their value slots.  Keys are byte strings to the tables, so every
 * byte of them counts: build them from a zeroed record.
 */
#ifndef CLT_TABLE_KEYS_H
#define CLT_TABLE_KEYS_H

#include <stdint.h>

/* g_net_cnt: one entry per destination, valued by a heap net_cnt_value. */
struct net_cnt_key {
    uint32_t dip;   /* network byte order */
    uint32_t dport; /* htons(dst_port) in the low 16 bits */
};
struct net_cnt_value {
    uint32_t cap_time;
    uint32_t cnt;
};

/* g_upl_time: one entry per reported connection, valued by the time of its
 * latest report, kept in the value slot itself. */
struct upl_time_key {
    uint32_t sip;
    uint32_t dip;
    uint32_t dport;   /* host order */
    uint32_t dns_crc; /* 0 without a name */
};

static_assert(sizeof(net_cnt_key) == 8 && sizeof(net_cnt_value) == 8);
static_assert(sizeof(upl_time_key) == 16);

/* A time in seconds kept in a table's pointer-sized value slot
 * (g_upl_time, g_listen_port). */
inline void *time_value(uint32_t t) { return (void *)(uintptr_t)t; }
inline uint32_t stored_time(void *value) { return (uint32_t)(uintptr_t)value; }

#endif
