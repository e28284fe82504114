/*
 * router6_test.cpp - the IPv6 side of the resolver and the router: AAAA
 * records of the resolver cache fill the IPv6 name table (and only it), the
 * IPv6 router resolves destinations through it, counts misses in a table of
 * its own, classifies events as the IPv4 router does and hands them on with
 * RFC 5952 texts.  The DNS client and the pipelines are fakes.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "src/common6.h"
#include "src/dns_query6_test.h"
#include "src/network_upload.h"
#include "tests/module_dns/dns_fixture.h"

namespace {

ipv6_addr ip6(const char *text)
{
    ipv6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.b), 1) << text;
    return a;
}

const char *stored_name6(const char *text)
{
    ipv6_addr a = ip6(text);
    void *value = nullptr;
    if (xhash_search(g_dns_table6, a.b, 16, &value) != 0)
        return nullptr;
    return static_cast<const char *>(value);
}

/* The resolver cache as the fake DNS client answers it: one name with an
 * AAAA, an A and a CNAME record, listed once as type 28. */
std::u16string g_cache_name = u"v6.example";
DNS_CACHE_ENTRY g_entry;
DNS_RECORDW g_records[3];
int g_listings = 0;
int g_queries = 0;

BOOL fake_listing(DNS_CACHE_ENTRY **first)
{
    ++g_listings;
    memset(&g_entry, 0, sizeof g_entry);
    g_entry.pszName = reinterpret_cast<PWSTR>(g_cache_name.data());
    g_entry.wType = DNS_TYPE_AAAA;
    *first = &g_entry;
    return TRUE;
}

void fake_api_free(void *) {}

DNS_STATUS fake_query(LPCWSTR, WORD type, DWORD options, void *, DNS_RECORDW **out, void *)
{
    ++g_queries;
    if (options != DNS_QUERY_OPTIONS || type != DNS_TYPE_AAAA)
        return DNS_ERROR_RCODE_NAME_ERROR;
    memset(g_records, 0, sizeof g_records);
    g_records[0].wType = DNS_TYPE_AAAA;
    memcpy(&g_records[0].Data, ip6("2001:db8::53").b, 16);
    g_records[0].pNext = &g_records[1];
    g_records[1].wType = DNS_TYPE_A;
    g_records[1].Data.A.IpAddress = inet_addr("198.51.100.53");
    g_records[1].pNext = &g_records[2];
    g_records[2].wType = DNS_TYPE_CNAME;
    *out = g_records;
    return 0;
}

void fake_free(void *, DNS_FREE_TYPE) {}

struct ConnCall6 {
    conn_info conn;
    ipv6_addr saddr, daddr;
    int32_t kind;
    std::string name;
};
struct ListenCall {
    uint32_t pid;
    std::string addr;
    uint16_t port;
};
std::vector<ConnCall6> g_conn_calls;
std::vector<ListenCall> g_listen_calls;

void record_connection6(conn_info6 *c, int32_t kind, const char *name, uint32_t)
{
    ConnCall6 call{c->conn, {}, {}, kind, name ? name : "(null)"};
    memcpy(call.saddr.b, c->saddr, 16);
    memcpy(call.daddr.b, c->daddr, 16);
    g_conn_calls.push_back(call);
}

void record_listening(uint32_t pid, const char *addr, uint16_t port)
{
    g_listen_calls.push_back({pid, addr, port});
}

class Router6 : public DnsFixture {
protected:
    void SetUp() override
    {
        DnsFixture::SetUp();
        g_dns6_room = 1;
        g_dns6_latest_clear = 0;
        ASSERT_EQ(init_dns_query6(), 0);
        g_listings = g_queries = 0;
        g_conn_calls.clear();
        g_listen_calls.clear();
        g_dns_get_cache_table = fake_listing;
        g_dns_api_free = fake_api_free;
        g_dns_client = {fake_query, fake_free};
        real_sinks6_ = g_router6_sinks;
        g_router6_sinks = {record_connection6, record_listening};
    }
    void TearDown() override
    {
        g_router6_sinks = real_sinks6_;
        release_dns_tables6();
        EXPECT_EQ(g_dns_table6, nullptr);
        g_dns6_room = 1;
        g_dns6_latest_clear = 0;
        DnsFixture::TearDown();
    }
    router6_sinks real_sinks6_ = {};
};

net_event_record6 network6(uint32_t type, const char *saddr, uint16_t sport, const char *daddr,
                           uint16_t dport, uint32_t pid = 4242)
{
    net_event_record6 r = {};
    r.kind = NET_EVENT_KIND_NETWORK;
    r.type = type;
    r.pid = pid;
    r.connect_status = 7;
    memcpy(r.saddr, ip6(saddr).b, 16);
    r.sport = htons(sport);
    memcpy(r.daddr, ip6(daddr).b, 16);
    r.dport = htons(dport);
    return r;
}

void route6(net_event_record6 r) { handle_event6(&r); }

TEST_F(Router6, AaaaRecordsFillTheIPv6TableAndOnlyIt)
{
    ASSERT_EQ(refresh_dns_table(), 0);
    EXPECT_STREQ(stored_name6("2001:db8::53"), "v6.example");
    EXPECT_EQ(xhash_count(g_dns_table6), 1u);
    EXPECT_STREQ(stored_name(ip("198.51.100.53")), "v6.example") << "the A record as before";
    EXPECT_EQ(xhash_count(g_dns_table), 1u);
    EXPECT_EQ(count_lines(LOG_DEBUG, "v6.example IP: 2001:db8::53"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "5 not support"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "28 not support"), 0);
}

TEST_F(Router6, OutboundToANamedDestinationCarriesTheName)
{
    route6(network6(NET_EVENT_OUTBOUND, "fd00::10", 50000, "2001:db8::53", 443, 1234));
    ASSERT_EQ(g_conn_calls.size(), 1u);
    const ConnCall6 &c = g_conn_calls[0];
    EXPECT_EQ(c.kind, CONN_KIND_NAMED);
    EXPECT_EQ(c.name, "v6.example");
    EXPECT_EQ(c.conn.pid, 1234u);
    EXPECT_EQ(c.conn.connect_status, 7u);
    EXPECT_STREQ(c.conn.protocol, "tcp");
    EXPECT_EQ(c.conn.src_port, 50000u);
    EXPECT_EQ(c.conn.dst_port, 443u);
    EXPECT_TRUE(ipv6_equal(c.saddr.b, ip6("fd00::10").b));
    EXPECT_TRUE(ipv6_equal(c.daddr.b, ip6("2001:db8::53").b));
    /* The IPv4 fields stay empty: the pipeline writes the texts. */
    EXPECT_EQ(c.conn.saddr, 0u);
    EXPECT_EQ(c.conn.daddr, 0u);
    EXPECT_STREQ(c.conn.dst_ip, "");
    EXPECT_EQ(g_listings, 1);
    route6(network6(NET_EVENT_OUTBOUND, "fd00::10", 50001, "2001:db8::53", 443));
    EXPECT_EQ(g_listings, 1) << "found in the table without a refresh";
}

/* Unresolved destinations are counted apart from IPv4 ones; after five
 * misses the address is internal and refreshes no more. */
TEST_F(Router6, MissesMakeAnAddressInternal)
{
    for (int i = 0; i < 5; i++)
        route6(network6(NET_EVENT_OUTBOUND, "fd00::10", 50000, "fd00::77", 443));
    EXPECT_EQ(g_listings, 5);
    EXPECT_EQ(xhash_count(g_internal_ip6), 1u);
    EXPECT_EQ(xhash_count(g_internal_ip), 0u);
    route6(network6(NET_EVENT_OUTBOUND, "fd00::10", 50000, "fd00::77", 443));
    EXPECT_EQ(g_listings, 5);
    EXPECT_EQ(count_lines(LOG_DEBUG, "fd00::77 is a internal ip"), 1);
    ASSERT_EQ(g_conn_calls.size(), 6u);
    for (const ConnCall6 &c : g_conn_calls)
        EXPECT_EQ(c.kind, CONN_KIND_UNNAMED);
}

TEST_F(Router6, InboundAndListenEvents)
{
    route6(network6(NET_EVENT_INBOUND, "fd00::10", 22, "2001:db8::53", 50000));
    ASSERT_EQ(g_conn_calls.size(), 1u);
    EXPECT_EQ(g_conn_calls[0].kind, CONN_KIND_INBOUND);
    EXPECT_EQ(g_conn_calls[0].name, "(null)");

    net_event_record6 lis = {};
    lis.kind = NET_EVENT_KIND_LISTEN;
    lis.pid = 99;
    memcpy(lis.saddr, ip6("fd00:0:0:0:0:0:0:1").b, 16);
    lis.sport = htons(8443);
    route6(lis);
    memset(lis.saddr, 0, 16);
    route6(lis);
    ASSERT_EQ(g_listen_calls.size(), 2u);
    EXPECT_EQ(g_listen_calls[0].pid, 99u);
    EXPECT_EQ(g_listen_calls[0].addr, "fd00::1");
    EXPECT_EQ(g_listen_calls[0].port, 8443);
    EXPECT_EQ(g_listen_calls[1].addr, "::");

    net_event_record6 other = lis;
    other.kind = 3;
    route6(other);
    EXPECT_EQ(g_listen_calls.size(), 2u);
    EXPECT_EQ(g_conn_calls.size(), 1u);
}

/* The IPv6 table keeps the IPv4 table's bound and clear window, with a
 * room state of its own. */
TEST_F(Router6, TableBoundAndRoomOfItsOwn)
{
    uint8_t a[16] = {0xfd};
    for (uint32_t n = 1; n <= 513; n++) {
        memcpy(a + 12, &n, sizeof n);
        store_dns_name6(a, "fill.example");
    }
    EXPECT_EQ(g_dns6_room, 0);
    EXPECT_EQ(g_dns_room, 1) << "the IPv4 table keeps its room";
    EXPECT_EQ(xhash_count(g_dns_table6), 513u);
    EXPECT_EQ(count_lines(LOG_WARNING, "dns table reach max size: 512"), 1);
}

} // namespace
