/*
 * etw_event6.h - the IPv6 side of event capture: the record of the IPv6
 * ring, the ring itself, the IPv6 capture callback with its default filter,
 * and its registration with a capture module that offers IPv6
 * (clt_net/etw_record6.h).
 *
 * IPv6 records go only to the module's own router (dns_query6.h): other
 * plug-ins' handlers keep the IPv4 net_event_records they know.  The life
 * cycle (clt_net.cpp) creates and releases the ring beside the IPv4 one and
 * drains it in the same main loop; enable_capture and disable_capture
 * (etw_event_impl.cpp) register and unregister the callback.
 */
#ifndef CLT_ETW_EVENT6_H
#define CLT_ETW_EVENT6_H

#include <stddef.h>
#include <stdint.h>

/* One IPv6 event as the ring carries it to the router; zeroed before it is
 * filled.  Addresses are the 16 bytes in network order, ports in network
 * byte order; a listen record has its local address and port in saddr and
 * sport. */
struct net_event_record6 {
    uint32_t kind;           /* 0: 2 network, 6 listen (net_event_record.h) */
    uint32_t type;           /* 4: network 0 outbound, 1 accepted; listen: as captured */
    uint32_t pid;            /* 8 */
    uint32_t connect_status; /* 12: network only */
    uint8_t carry[8];        /* 16: network: the capture module's 8 bytes, unread */
    uint8_t saddr[16];       /* 24: source / listen local address */
    uint16_t sport;          /* 40 */
    uint16_t pad42;
    uint8_t daddr[16];       /* 44: network: destination address */
    uint16_t dport;          /* 60 */
    uint16_t pad62;
};
static_assert(sizeof(net_event_record6) == 64);
static_assert(offsetof(net_event_record6, saddr) == 24 && offsetof(net_event_record6, daddr) == 44);

/* The ring, beside the IPv4 one: created after it (it signals the IPv4
 * ring's event, so that the worker's one wait ends for both) and released
 * with it.  The drain never waits: it takes at most one record and routes
 * it.  0 or -1. */
int create_event_ring6(void);
int drain_event_ring6(void);
void release_event_ring6(void);

/* The IPv6 callback's registration, made only when the capture module
 * exports etw_set_cb6: before the IPv4 callback's (so a replay finds it from
 * its first event) and undone after it. */
void enable_capture6(void);
void disable_capture6(void);

#endif
