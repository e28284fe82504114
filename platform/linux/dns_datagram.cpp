/*
 * dns_datagram.cpp - IPv4 datagrams to or from port 53, and the UDP part
 * both versions share (dns_datagram.h).
 */
#include "platform/linux/dns_datagram.h"

#include <netinet/in.h>
#include <string.h>

namespace {

/* An IPv4 address as an IPv4-mapped IPv6 address. */
void mapped_ipv4(uint8_t out[16], const uint8_t *ipv4)
{
    memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    memcpy(out + 12, ipv4, 4);
}

} // namespace

int dns_read_udp(const uint8_t *udp, size_t room, const uint8_t src[16], const uint8_t dst[16], dns_datagram *d)
{
    if (room < 8)
        return -1;
    uint16_t sport = dns_be16(udp), dport = dns_be16(udp + 2);
    if (sport != kDnsServerPort && dport != kDnsServerPort)
        return 0;
    size_t ulen = dns_be16(udp + 4);
    if (ulen < 8 || ulen > room)
        return -1;
    d->to_server = dport == kDnsServerPort && sport != kDnsServerPort;
    memcpy(d->flow.client, d->to_server ? src : dst, 16);
    memcpy(d->flow.server, d->to_server ? dst : src, 16);
    d->flow.client_port = d->to_server ? sport : dport;
    d->flow.server_port = d->to_server ? dport : sport;
    d->dns = udp + 8;
    d->len = ulen - 8;
    return 1;
}

int dns_read_ipv4(const uint8_t *p, size_t n, dns_datagram *d)
{
    if (n < 20 || (p[0] >> 4) != 4)
        return 0;
    size_t ihl = size_t(p[0] & 0x0F) * 4, total = dns_be16(p + 2);
    if (ihl < 20 || total < ihl || total > n)
        return -1;
    if (p[9] != IPPROTO_UDP || (dns_be16(p + 6) & 0x3FFF) != 0) /* not UDP, or a fragment */
        return 0;
    uint8_t src[16], dst[16];
    mapped_ipv4(src, p + 12);
    mapped_ipv4(dst, p + 16);
    return dns_read_udp(p + ihl, total - ihl, src, dst, d);
}
