/*
 * common6.h - what the IPv6 areas share: the text of an IPv6 address as
 * RFC 5952 writes it, the well-known addresses, and the manager's IPv6
 * address from server.ini.
 *
 * A leaf, like common.h: it includes no other area.
 */
#ifndef CLT_COMMON6_H
#define CLT_COMMON6_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The longest IPv6 text and its terminator:
 * "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is 45 characters. */
enum { IPV6_TEXT_SIZE = 46 };

/* The 16 bytes of an IPv6 address, network order. */
struct ipv6_addr {
    uint8_t b[16];
};

inline bool ipv6_equal(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 16) == 0; }
/* :: */
bool ipv6_is_unspecified(const uint8_t *a);
/* ::1 */
bool ipv6_is_loopback(const uint8_t *a);

/* Writes the RFC 5952 text of the 16 bytes at ADDRESS into OUT, which has
 * room for IPV6_TEXT_SIZE bytes: lowercase hexadecimal without leading
 * zeros, the longest run of two or more zero fields (the first of equal
 * runs) shortened to "::", and an IPv4-mapped address as ::ffff:a.b.c.d.
 * Returns the text's length. */
size_t format_ipv6(const uint8_t *address, char *out);

/* The manager's IPv6 address from key addr of section config of
 * @/../config/server.ini: an IPv6 literal, bare or in brackets.  0 with
 * *out set (all zero when the address is not IPv6: a host name, an IPv4
 * address), or -1 when the file or the key cannot be read. */
int read_mgr_ip6(ipv6_addr *out);

#endif
