/*
 * etw_record.h - the record that the ETW capture module hands to the
 * capture callback, and the callback interface.  Read in place,
 * little-endian; addresses and ports in network byte order.  A listen event
 * (type 6) uses the first 16 bytes: type, pid, local address, local port.
 */
#ifndef CLT_ETW_RECORD_H
#define CLT_ETW_RECORD_H

#include <stddef.h>
#include <stdint.h>

enum { ETW_EVENT_NETWORK = 2, ETW_EVENT_LISTEN = 6 };
/* The mask that selects event types 2 and 6. */
enum { ETW_EVENT_MASK = (1u << ETW_EVENT_NETWORK) | (1u << ETW_EVENT_LISTEN) };

struct etw_record {
    uint32_t direction;      /* 0: network 0 outbound, 1 accepted; listen: its type */
    uint32_t pid;            /* 4 */
    uint32_t saddr;          /* 8: network source / listen local address */
    uint16_t sport;          /* 12: network source / listen local port */
    uint16_t pad14;
    uint32_t daddr;          /* 16 */
    uint16_t dport;          /* 20 */
    uint16_t pad22;
    uint8_t carry[8];        /* 24: carried into net_event_record offset 16 */
    uint32_t connect_status; /* 32 */
};

static_assert(sizeof(etw_record) == 36);
static_assert(offsetof(etw_record, direction) == 0);
static_assert(offsetof(etw_record, pid) == 4);
static_assert(offsetof(etw_record, saddr) == 8);
static_assert(offsetof(etw_record, sport) == 12);
static_assert(offsetof(etw_record, daddr) == 16);
static_assert(offsetof(etw_record, dport) == 20);
static_assert(offsetof(etw_record, carry) == 24);
static_assert(offsetof(etw_record, connect_status) == 32);

extern "C" {
/* The callback: 0 when the event was queued, -1 when it was dropped. */
typedef int32_t (*etw_callback)(int32_t event_type, void *record);
/* etw_set_cb(mask, callback or null) -> 0 or more on success.  Unregistering
 * returns only once the callback is not running and will not run again. */
typedef int32_t (*etw_set_cb_fn)(uint32_t mask, etw_callback callback);
}

#endif
