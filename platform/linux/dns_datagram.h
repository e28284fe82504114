/*
 * dns_datagram.h - the UDP datagrams to or from port 53 that the DNS
 * listener reads (dns_listener.cpp), as a cooked packet socket hands them
 * over (the IP header first): IPv4 in dns_datagram.cpp, IPv6 in
 * dns_datagram6.cpp.  No state.
 */
#ifndef CLT_PLATFORM_LINUX_DNS_DATAGRAM_H
#define CLT_PLATFORM_LINUX_DNS_DATAGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/dns_queries.h"

constexpr uint16_t kDnsServerPort = 53;

struct dns_datagram {
    dns_flow flow;          /* as the query goes: client to server */
    bool to_server = false; /* sent to port 53 (a query), else from it (an answer) */
    const uint8_t *dns = nullptr;
    size_t len = 0;
};

/* Each reads a packet of its version into *d: 1, 0 when the packet is not
 * a UDP datagram to or from port 53 (or not of that version), -1 when it
 * claims to be one but is broken. */
int dns_read_ipv4(const uint8_t *p, size_t n, dns_datagram *d);
/* IPv6 with UDP as the first next header; extension headers (fragments
 * among them) are not followed. */
int dns_read_ipv6(const uint8_t *p, size_t n, dns_datagram *d);

/* What both share: the UDP header at UDP with ROOM bytes behind it that
 * the IP header vouches for, between SRC and DST (16-byte addresses). */
int dns_read_udp(const uint8_t *udp, size_t room, const uint8_t src[16], const uint8_t dst[16], dns_datagram *d);

inline uint16_t dns_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

#endif
