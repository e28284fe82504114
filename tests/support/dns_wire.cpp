/*
 * dns_wire.cpp - DNS messages and datagrams by hand (dns_wire.h).
 */
#include "tests/support/dns_wire.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <string.h>

namespace {

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

} // namespace

void wire_put_name(std::vector<uint8_t> &b, const std::string &name)
{
    std::vector<uint8_t> label;
    auto flush = [&] {
        b.push_back(uint8_t(label.size()));
        b.insert(b.end(), label.begin(), label.end());
        label.clear();
    };
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (c == '.') {
            flush();
        } else if (c == '\\' && i + 3 < name.size() && isdigit((unsigned char)name[i + 1])) {
            label.push_back(uint8_t(std::stoi(name.substr(i + 1, 3))));
            i += 3;
        } else if (c == '\\' && i + 1 < name.size()) {
            label.push_back(uint8_t(name[++i]));
        } else {
            label.push_back(uint8_t(c));
        }
    }
    if (!label.empty())
        flush();
    b.push_back(0);
}

std::vector<uint8_t> wire_message(uint16_t id, bool answer, const std::string &qname, uint16_t qtype,
                                  const std::vector<wire_rr> &records, bool tc)
{
    std::vector<uint8_t> b;
    put16(b, id);
    b.push_back(uint8_t((answer ? 0x81 : 0x01) | (tc ? 0x02 : 0)));
    b.push_back(answer ? 0x80 : 0x00);
    put16(b, 1);
    put16(b, uint16_t(records.size()));
    put16(b, 0);
    put16(b, 0);
    wire_put_name(b, qname);
    put16(b, qtype);
    put16(b, 1);
    for (const wire_rr &rr : records) {
        wire_put_name(b, rr.name);
        put16(b, rr.type);
        put16(b, 1);
        put32(b, rr.ttl);
        if (rr.type == 1 || rr.type == 28) {
            uint8_t addr[16] = {};
            size_t n = rr.type == 1 ? 4 : 16;
            inet_pton(rr.type == 1 ? AF_INET : AF_INET6, rr.value.c_str(), addr);
            put16(b, uint16_t(n));
            b.insert(b.end(), addr, addr + n);
        } else {
            std::vector<uint8_t> target;
            wire_put_name(target, rr.value);
            put16(b, uint16_t(target.size()));
            b.insert(b.end(), target.begin(), target.end());
        }
    }
    return b;
}

std::vector<uint8_t> wire_datagram(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                   const std::vector<uint8_t> &payload)
{
    size_t total = 28 + payload.size();
    std::vector<uint8_t> p(total);
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    uint8_t *udp = p.data() + 20;
    udp[0] = uint8_t(sport >> 8), udp[1] = uint8_t(sport);
    udp[2] = uint8_t(dport >> 8), udp[3] = uint8_t(dport);
    size_t ulen = 8 + payload.size();
    udp[4] = uint8_t(ulen >> 8), udp[5] = uint8_t(ulen);
    memcpy(udp + 8, payload.data(), payload.size());
    return p;
}

std::vector<uint8_t> wire_datagram6(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                    const std::vector<uint8_t> &payload)
{
    size_t ulen = 8 + payload.size();
    std::vector<uint8_t> p(40 + ulen);
    p[0] = 0x60;
    p[4] = uint8_t(ulen >> 8), p[5] = uint8_t(ulen);
    p[6] = IPPROTO_UDP;
    p[7] = 64;
    inet_pton(AF_INET6, src, &p[8]);
    inet_pton(AF_INET6, dst, &p[24]);
    uint8_t *udp = p.data() + 40;
    udp[0] = uint8_t(sport >> 8), udp[1] = uint8_t(sport);
    udp[2] = uint8_t(dport >> 8), udp[3] = uint8_t(dport);
    udp[4] = uint8_t(ulen >> 8), udp[5] = uint8_t(ulen);
    memcpy(udp + 8, payload.data(), payload.size());
    return p;
}
