/*
 * switch_block.h - the switch block g_ms_conf that the module-switch module
 * exports as a data object.  The module reads it in place, afresh at every
 * use, and never writes it; the module-switch module refills it while the
 * agent runs, so both sides access the fields with relaxed atomics.
 */
#ifndef CLT_SWITCH_BLOCK_H
#define CLT_SWITCH_BLOCK_H

#include <stddef.h>
#include <stdint.h>

struct switch_block {
    uint8_t reserved0[24];
    int32_t layout;    /* 24: 0 picks the first offset of each switch, else the second */
    uint16_t valid;    /* 28: 0 means no switches yet: every switch reads as on */
    int16_t netinfo_a; /* 30 */
    uint8_t reserved32[12];
    int16_t dns_a;     /* 44 */
    uint8_t reserved46[18];
    int16_t etw_a;     /* 64 */
    uint8_t reserved66[6];
    int16_t netinfo_b; /* 72 */
    uint8_t reserved74[12];
    int16_t dns_b;     /* 86 */
    uint8_t reserved88[18];
    int16_t etw_b;     /* 106 */
    uint8_t reserved108[20];
};

enum {
    SWITCH_OFF_LAYOUT = 24, SWITCH_OFF_VALID = 28,
    SWITCH_OFF_NETINFO_A = 30, SWITCH_OFF_DNS_A = 44, SWITCH_OFF_ETW_A = 64,
    SWITCH_OFF_NETINFO_B = 72, SWITCH_OFF_DNS_B = 86, SWITCH_OFF_ETW_B = 106,
};

static_assert(sizeof(switch_block) == 128);
static_assert(offsetof(switch_block, layout) == SWITCH_OFF_LAYOUT);
static_assert(offsetof(switch_block, valid) == SWITCH_OFF_VALID);
static_assert(offsetof(switch_block, netinfo_a) == SWITCH_OFF_NETINFO_A);
static_assert(offsetof(switch_block, dns_a) == SWITCH_OFF_DNS_A);
static_assert(offsetof(switch_block, etw_a) == SWITCH_OFF_ETW_A);
static_assert(offsetof(switch_block, netinfo_b) == SWITCH_OFF_NETINFO_B);
static_assert(offsetof(switch_block, dns_b) == SWITCH_OFF_DNS_B);
static_assert(offsetof(switch_block, etw_b) == SWITCH_OFF_ETW_B);

#endif
