/*
 * dns_datagram6.cpp - IPv6 datagrams to or from port 53 (dns_datagram.h).
 */
#include "platform/linux/dns_datagram.h"

#include <netinet/in.h>

int dns_read_ipv6(const uint8_t *p, size_t n, dns_datagram *d)
{
    constexpr size_t kHeader = 40;
    if (n < kHeader || (p[0] >> 4) != 6)
        return 0;
    size_t payload = dns_be16(p + 4);
    if (kHeader + payload > n)
        return -1;
    if (p[6] != IPPROTO_UDP)
        return 0; /* another protocol, or an extension header first */
    return dns_read_udp(p + kHeader, payload, p + 8, p + 24, d);
}
