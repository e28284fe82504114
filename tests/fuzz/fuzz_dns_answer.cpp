/*
 * fuzz_dns_answer.cpp - the DNS answers the listener of the DNS client
 * stand-in takes in (platform/linux/dns_listener.cpp), through
 * clt_dns_live_handle_packet, the call its thread makes for every packet.
 *
 * The first byte chooses the form: odd, the rest of the input is the whole
 * IPv4 packet; even, it is the UDP payload of a well-formed datagram from
 * port 53, so that most inputs reach the DNS parser.  Before it, the
 * query it would answer leaves this host (the same addresses and ports the
 * other way round, the same id and question), so that the answer is
 * learnt when it can be; an input with the second byte odd goes without
 * one, as a forged answer.  Beside the sanitizers' checks: the result
 * agrees with the counters (records added, or one more answer dropped by
 * kind), an answer without a query is never learnt, and what was added is
 * listed and answers its queries.  The live records are forgotten after each
 * input, so that inputs do not fill the cache for the next ones.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/linux/dns_queries.h"
#include "tests/fuzz/fuzz_dns.h"

namespace {

constexpr size_t kIpHeader = 20, kUdpHeader = 8;

/* An IPv4/UDP datagram from port 53 carrying PAYLOAD. */
std::vector<uint8_t> datagram(const uint8_t *payload, size_t len)
{
    len = std::min(len, (size_t)65535 - kIpHeader - kUdpHeader);
    size_t total = kIpHeader + kUdpHeader + len;
    std::vector<uint8_t> p(total);
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    p[12] = 10, p[15] = 53;   /* from 10.0.0.53 */
    p[16] = 10, p[19] = 1;    /* to 10.0.0.1 */
    uint8_t *udp = p.data() + kIpHeader;
    udp[1] = 53;
    udp[2] = 0xC3, udp[3] = 0x50; /* port 50000 */
    size_t ulen = kUdpHeader + len;
    udp[4] = uint8_t(ulen >> 8), udp[5] = uint8_t(ulen);
    memcpy(udp + kUdpHeader, payload, len);
    return p;
}

/* The query PACKET (an IPv4 datagram from port 53) answers, or empty when
 * it is not one: addresses and ports swapped, the QR bit cleared. */
std::vector<uint8_t> query_of(const std::vector<uint8_t> &packet)
{
    if (packet.size() < kIpHeader + kUdpHeader + 12 || (packet[0] & 0x0F) != 5)
        return {};
    std::vector<uint8_t> q = packet;
    for (int i = 0; i < 4; i++)
        std::swap(q[12 + i], q[16 + i]);
    uint8_t *udp = q.data() + kIpHeader;
    std::swap(udp[0], udp[2]);
    std::swap(udp[1], udp[3]);
    q[kIpHeader + kUdpHeader + 2] &= 0x7F;
    return q;
}

uint64_t dropped(const clt_dns_live_counters &c)
{
    return c.malformed + c.truncated + c.unsolicited + c.mismatched;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* No cache file: only the live records are listed. */
    setenv("DNSAPI_CACHE_FILE", (fuzz_scratch_dir() + "/no_cache_file.txt").c_str(), 1);
    clt_dns_cache_test_set_now(1000000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool whole = data[0] & 1;
    /* The packet in a block of exactly its size, so a read past its end is
     * caught. */
    std::vector<uint8_t> packet = whole ? std::vector<uint8_t>(data + 1, data + size)
                                        : datagram(data + 1, size - 1);
    bool asked = size < 2 || !(data[1] & 1);
    std::vector<uint8_t> query = asked ? query_of(packet) : std::vector<uint8_t>();
    if (!query.empty())
        FUZZ_CHECK(clt_dns_live_test_packet(query.data(), query.size(), 1) == 0);
    clt_dns_live_counters before, after;
    clt_dns_live_stats(&before);
    int rc = clt_dns_live_test_packet(packet.data(), packet.size(), 0);
    clt_dns_live_stats(&after);

    FUZZ_CHECK(rc >= -1 && rc <= 1);
    FUZZ_CHECK(dropped(after) - dropped(before) == (rc == -1 ? 1u : 0u));
    FUZZ_CHECK((after.records > before.records) == (rc == 1));
    FUZZ_CHECK(rc != 1 || !query.empty());

    size_t listed = fuzz_dns_list_and_query();
    FUZZ_CHECK((listed > 0) == (rc == 1));
    clt_dns_cache_clear_live();
    /* A window later, the query is forgotten, answered or not. */
    static int64_t clock_ms = 1000000;
    clt_dns_live_test_set_clock_ms(clock_ms += kDnsQueryWindowMs);
    return 0;
}
