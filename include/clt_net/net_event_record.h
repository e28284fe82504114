/*
 * net_event_record.h - the 40-byte record that the event ring carries and
 * that every registered handler receives, including handlers of other
 * plug-ins: its layout is an interface.  Little-endian; addresses and ports
 * in network byte order; every byte not named is 0.
 */
#ifndef CLT_NET_EVENT_RECORD_H
#define CLT_NET_EVENT_RECORD_H

#include <stddef.h>
#include <stdint.h>

enum { NET_EVENT_KIND_NETWORK = 2, NET_EVENT_KIND_LISTEN = 6 };
enum { NET_EVENT_OUTBOUND = 0, NET_EVENT_INBOUND = 1 };

struct net_event_record {
    uint32_t kind;           /* 0: 2 network, 6 listen */
    uint32_t type;           /* 4: network 0 outbound, 1 accepted; listen: as captured */
    uint32_t pid;            /* 8 */
    uint32_t connect_status; /* 12: network only; 0 for listen */
    union {
        uint8_t carry[8];    /* 16: network: the capture module's 8 bytes, unread */
        struct {
            uint32_t laddr;  /* 16: listen: local address */
            uint16_t lport;  /* 20: listen: local port */
            uint16_t pad22;
        };
    };
    uint32_t saddr;          /* 24: network: source address */
    uint16_t sport;          /* 28 */
    uint16_t pad30;
    uint32_t daddr;          /* 32: network: destination address */
    uint16_t dport;          /* 36 */
    uint16_t pad38;
};

static_assert(sizeof(net_event_record) == 40, "net_event_record is 40 bytes");
static_assert(offsetof(net_event_record, kind) == 0);
static_assert(offsetof(net_event_record, type) == 4);
static_assert(offsetof(net_event_record, pid) == 8);
static_assert(offsetof(net_event_record, connect_status) == 12);
static_assert(offsetof(net_event_record, carry) == 16);
static_assert(offsetof(net_event_record, laddr) == 16);
static_assert(offsetof(net_event_record, lport) == 20);
static_assert(offsetof(net_event_record, saddr) == 24);
static_assert(offsetof(net_event_record, sport) == 28);
static_assert(offsetof(net_event_record, daddr) == 32);
static_assert(offsetof(net_event_record, dport) == 36);

#endif
