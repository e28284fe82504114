/*
 * dns_wire.h - DNS messages and the IPv4/UDP datagrams that carry them,
 * built byte by byte for the tests and benchmarks of the DNS listener,
 * forged and broken ones included.  Linux only.
 */
#ifndef CLT_TESTS_SUPPORT_DNS_WIRE_H
#define CLT_TESTS_SUPPORT_DNS_WIRE_H

#include <stdint.h>

#include <string>
#include <vector>

/* One record of an answer: value is dotted IPv4 (type 1), IPv6 text (28)
 * or a host name (5). */
struct wire_rr {
    std::string name;
    uint16_t type;
    uint32_t ttl;
    std::string value;
};

/* A name on the wire: labels split at dots; "\." is a dot inside a label
 * and "\DDD" the byte DDD, as master files write them. */
void wire_put_name(std::vector<uint8_t> &b, const std::string &name);

/* A query (answer false) or an answer with RECORDS for one question. */
std::vector<uint8_t> wire_message(uint16_t id, bool answer, const std::string &qname, uint16_t qtype,
                                  const std::vector<wire_rr> &records = {}, bool tc = false);

/* An IPv4 UDP datagram from src:sport to dst:dport carrying PAYLOAD, as a
 * cooked packet socket reads it (the IP header first). */
std::vector<uint8_t> wire_datagram(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                   const std::vector<uint8_t> &payload);

/* The same over IPv6 (src and dst IPv6 texts), UDP the only next header. */
std::vector<uint8_t> wire_datagram6(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                    const std::vector<uint8_t> &payload);

#endif
