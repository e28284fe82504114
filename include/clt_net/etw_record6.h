/*
 * etw_record6.h - the IPv6 events of the ETW capture module: the record it
 * hands to the IPv6 callback, and the interface that registers that
 * callback.
 *
 * A capture module that offers IPv6 exports etw_set_cb6 beside etw_set_cb;
 * one that does not (the agent's own) is used as before, IPv4 only.  The
 * event types and their mask are those of etw_record.h: 2 a connection
 * (direction 0 outbound, 1 accepted, this host's side as the source), 6 a
 * listening socket.  An IPv4-mapped address (::ffff:a.b.c.d) is IPv4 and
 * comes through etw_set_cb's callback, never through this one.
 *
 * Read in place, little-endian; addresses are the 16 bytes of the IPv6
 * address in network order, ports in network byte order.  A listen event
 * uses type, pid, the local address (saddr) and the local port (sport).
 */
#ifndef CLT_ETW_RECORD6_H
#define CLT_ETW_RECORD6_H

#include <stddef.h>
#include <stdint.h>

#include "clt_net/etw_record.h"

struct etw_record6 {
    uint32_t direction;      /* 0: network 0 outbound, 1 accepted; listen: its type */
    uint32_t pid;            /* 4 */
    uint8_t saddr[16];       /* 8: network source / listen local address */
    uint16_t sport;          /* 24: network source / listen local port */
    uint16_t pad26;
    uint8_t daddr[16];       /* 28 */
    uint16_t dport;          /* 44 */
    uint16_t pad46;
    uint8_t carry[8];        /* 48: the capture module's own, unread */
    uint32_t connect_status; /* 56 */
};

static_assert(sizeof(etw_record6) == 60);
static_assert(offsetof(etw_record6, pid) == 4);
static_assert(offsetof(etw_record6, saddr) == 8);
static_assert(offsetof(etw_record6, sport) == 24);
static_assert(offsetof(etw_record6, daddr) == 28);
static_assert(offsetof(etw_record6, dport) == 44);
static_assert(offsetof(etw_record6, carry) == 48);
static_assert(offsetof(etw_record6, connect_status) == 56);

extern "C" {
/* How many records the caller's ring takes now (0: full), asked on the
 * capture thread before an offer, so that a burst waits for room instead
 * of being refused; may be null. */
typedef uint32_t (*etw_room_fn)(void);
/* etw_set_cb6(mask, callback or null, room) -> 0 or more on success.  The
 * callback has etw_set_cb's form and answers alike (0 queued, -1 dropped,
 * ERROR_BUSY as the last error when refused for room).  Unregistering
 * returns only once neither function is running and neither will run
 * again. */
typedef int32_t (*etw_set_cb6_fn)(uint32_t mask, etw_callback callback, etw_room_fn room);
/* etw_dispatched6(pid, carry), optional: called on the module's worker
 * thread right before it routes each IPv6 record it took from its ring, in
 * ring order, with the record's pid and its 8 carried bytes as the callback
 * received them (zeros for a listen event).  It stands for the handler in
 * the module's list that sees each IPv4 record before the router does (no
 * handler sees IPv6 records), so that the capture module can tell who
 * answers the router's next process query for that pid which process made
 * the connection.  A module without it routes as before. */
typedef void (*etw_dispatched6_fn)(uint32_t pid, const uint8_t *carry);
#define ETW_DISPATCHED6_SYMBOL "etw_dispatched6"
}

#endif
