/*
 * router_test.cpp - the module's own network event handler: the connection
 * record it builds, how it resolves the destination (refreshing the table,
 * counting misses, giving up on internal addresses), how it classifies the
 * event and what reaches the pipelines.  The pipelines are replaced by
 * recorders through g_router_sinks.
 */
#include <gtest/gtest.h>


#include "agent/tavbase/tavbase.h"
#include "tests/module_dns/dns_fixture.h"

namespace {

struct ConnCall {
    conn_info conn;
    int32_t kind;
    std::string name; /* "(null)" for a null name */
    uint32_t name_len;
};
struct ListenCall {
    uint32_t pid;
    std::string addr;
    uint16_t port;
};

/* Owned by the running test (the router calls these synchronously). */
std::vector<ConnCall> g_conn_calls;
std::vector<ListenCall> g_listen_calls;
int g_refreshes = 0;
DnsGetCacheDataTable_fn g_listing = nullptr;
bool g_listing_fails = false;

void record_connection(conn_info *conn, int32_t kind, const char *name, uint32_t name_len)
{
    g_conn_calls.push_back({*conn, kind, name ? name : "(null)", name_len});
}

void record_listening(uint32_t pid, const char *addr, uint16_t port)
{
    g_listen_calls.push_back({pid, addr, port});
}

/* Counts each listing of the cache and passes it on to the real one. */
BOOL counting_listing(DNS_CACHE_ENTRY **first)
{
    ++g_refreshes;
    if (g_listing_fails)
        return FALSE;
    return g_listing(first);
}

class Router : public DnsFixture {
protected:
    void SetUp() override
    {
        DnsFixture::SetUp();
        g_conn_calls.clear();
        g_listen_calls.clear();
        g_refreshes = 0;
        g_listing_fails = false;
        g_listing = g_dns_get_cache_table;
        g_dns_get_cache_table = counting_listing;
        g_router_sinks = {record_connection, record_listening};
    }
};

net_event_record network_event(uint32_t type, const char *saddr, uint16_t sport,
                               const char *daddr, uint16_t dport, uint32_t pid = 4242)
{
    net_event_record r = {};
    r.kind = NET_EVENT_KIND_NETWORK;
    r.type = type;
    r.pid = pid;
    r.connect_status = 7;
    r.saddr = ip(saddr);
    r.sport = htons(sport);
    r.daddr = ip(daddr);
    r.dport = htons(dport);
    return r;
}

net_event_record outbound_to(const char *daddr)
{
    return network_event(NET_EVENT_OUTBOUND, "192.168.1.10", 50000, daddr, 443);
}

void route(net_event_record record) { handle_event(&record, nullptr); }

TEST_F(Router, OutboundEventFieldsReachTheConnectionPipeline)
{
    route(network_event(NET_EVENT_OUTBOUND, "192.168.1.10", 50000, "203.0.113.7", 443, 1234));
    ASSERT_EQ(g_conn_calls.size(), 1u);
    const conn_info &c = g_conn_calls[0].conn;
    EXPECT_EQ(c.pid, 1234u);
    EXPECT_EQ(c.connect_status, 7u);
    EXPECT_EQ(c.proc, nullptr);
    EXPECT_STREQ(c.protocol, "tcp");
    EXPECT_EQ(c.saddr, ip("192.168.1.10"));
    EXPECT_EQ(c.src_port, 50000u);
    EXPECT_EQ(c.daddr, ip("203.0.113.7"));
    EXPECT_EQ(c.dst_port, 443u);
    /* The texts are the pipeline's to make, once the event passed its
     * gates: a repeat it suppresses costs no formatting. */
    EXPECT_STREQ(c.src_ip, "");
    EXPECT_STREQ(c.dst_ip, "");
    conn_info texts = c;
    conn_fill_ip_texts(&texts);
    EXPECT_STREQ(texts.src_ip, "192.168.1.10");
    EXPECT_STREQ(texts.dst_ip, "203.0.113.7");
}

TEST_F(Router, LongestAddressesFitTheirFields)
{
    route(network_event(NET_EVENT_OUTBOUND, "255.255.255.254", 65535, "255.255.255.253", 1));
    ASSERT_EQ(g_conn_calls.size(), 1u);
    conn_info texts = g_conn_calls[0].conn;
    conn_fill_ip_texts(&texts);
    EXPECT_STREQ(texts.src_ip, "255.255.255.254");
    EXPECT_STREQ(texts.dst_ip, "255.255.255.253");
    EXPECT_EQ(g_conn_calls[0].conn.src_port, 65535u);
}

TEST_F(Router, NameFoundByTheRefreshOfThisEventIsPassedOn)
{
    write_cache("www.example A 203.0.113.7\n");
    route(outbound_to("203.0.113.7"));
    ASSERT_EQ(g_conn_calls.size(), 1u);
    EXPECT_EQ(g_conn_calls[0].kind, -1);
    EXPECT_EQ(g_conn_calls[0].name, "www.example");
    EXPECT_EQ(g_conn_calls[0].name_len, 11u);
    EXPECT_EQ(g_refreshes, 1);

    /* The next event finds the name in the table without a refresh. */
    route(outbound_to("203.0.113.7"));
    EXPECT_EQ(g_refreshes, 1);
    ASSERT_EQ(g_conn_calls.size(), 2u);
    EXPECT_EQ(g_conn_calls[1].kind, -1);
}

TEST_F(Router, AfterFiveMissesTheAddressIsInternalAndNotRefreshedFor)
{
    const uint32_t addr = ip("203.0.113.99");
    const std::string miss = "can not find " + u32(addr) + " dns";
    const std::string internal = u32(addr) + " is a internal ip";
    for (int i = 0; i < 5; ++i)
        route(outbound_to("203.0.113.99"));
    EXPECT_EQ(g_refreshes, 5);
    EXPECT_EQ(count_lines(LOG_DEBUG, miss), 5);
    int32_t count = -1;
    ASSERT_TRUE(miss_count(addr, &count));
    EXPECT_EQ(count, 4);

    /* The cache learns the name, but the sixth event does not look. */
    write_cache("late.example A 203.0.113.99\n");
    route(outbound_to("203.0.113.99"));
    EXPECT_EQ(g_refreshes, 5);
    EXPECT_EQ(count_lines(LOG_DEBUG, internal), 1);
    EXPECT_EQ(stored_name(addr), nullptr);

    /* Even a name in the table does not resolve an internal address. */
    store_dns_name(addr, "late.example");
    route(outbound_to("203.0.113.99"));
    EXPECT_EQ(count_lines(LOG_DEBUG, internal), 2);

    ASSERT_EQ(g_conn_calls.size(), 7u);
    for (const ConnCall &call : g_conn_calls) {
        EXPECT_EQ(call.kind, 1);
        EXPECT_EQ(call.name, "(null)");
        EXPECT_EQ(call.name_len, 0u);
    }
}

TEST_F(Router, CacheThatCannotBeListedIsNoMiss)
{
    g_listing_fails = true;
    route(outbound_to("203.0.113.40"));
    route(outbound_to("203.0.113.40"));
    EXPECT_EQ(g_refreshes, 2);
    int32_t count = -1;
    EXPECT_FALSE(miss_count(ip("203.0.113.40"), &count));
    EXPECT_EQ(count_lines(LOG_DEBUG, "can not find " + u32(ip("203.0.113.40")) + " dns"), 0);
    ASSERT_EQ(g_conn_calls.size(), 2u);
    EXPECT_EQ(g_conn_calls[1].kind, 1);
}

TEST_F(Router, InboundEventsAreCode2WithoutName)
{
    write_cache("named.example A 203.0.113.50\n");
    route(network_event(NET_EVENT_INBOUND, "192.168.1.10", 445, "203.0.113.50", 50001));
    route(network_event(NET_EVENT_INBOUND, "192.168.1.10", 445, "203.0.113.51", 50002));
    ASSERT_EQ(g_conn_calls.size(), 2u);
    for (const ConnCall &call : g_conn_calls) {
        EXPECT_EQ(call.kind, 2);
        EXPECT_EQ(call.name, "(null)");
        EXPECT_EQ(call.name_len, 0u);
    }
    /* They are still resolved and counted like outbound events. */
    EXPECT_STREQ(stored_name(ip("203.0.113.50")), "named.example");
    int32_t count = -1;
    EXPECT_TRUE(miss_count(ip("203.0.113.51"), &count));
}

/* The tag goes to the process-capture stand-in, which keeps the last
 * application type of each process it was given until it is freed.  The tag
 * follows every inbound event, whether or not its destination has a name. */
TEST_F(Router, InboundEventTagsTheProcessAsOtherLp)
{
    void *cap = dll_open("zel_cap_process.4.dll");
    ASSERT_NE(cap, nullptr);
    auto init = (init_process_info_fn)dll_get_addr(cap, "_init_process_info");
    auto query = (query_process_info_fn)dll_get_addr(cap, "_query_process_info");
    auto pop = (pop_process_info_fn)dll_get_addr(cap, "_pop_process_info");
    auto release = (free_process_info_fn)dll_get_addr(cap, "_free_process_info");
    ASSERT_TRUE(init && query && pop && release);

    write_cache("tagged.example A 203.0.113.61\n");
    struct Case {
        const char *what;
        const char *daddr;
        const char *name; /* what the table holds for daddr afterwards */
    } cases[] = {{"unnamed", "203.0.113.60", nullptr},
                 {"named", "203.0.113.61", "tagged.example"}};
    const uint32_t self = (uint32_t)GetCurrentProcessId();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_conn_calls.clear();
        ASSERT_EQ(init(16), 0);
        route(network_event(NET_EVENT_INBOUND, "192.168.1.10", 445, c.daddr, 50003, self));
        ASSERT_EQ(g_conn_calls.size(), 1u);
        EXPECT_EQ(g_conn_calls[0].kind, 2);
        EXPECT_STREQ(stored_name(ip(c.daddr)), c.name);
        ASSERT_EQ(query(self, 0), 0);
        proc_info *proc = pop();
        ASSERT_NE(proc, nullptr);
        EXPECT_STREQ(proc->app_type, "other_lp");
        release(); /* forgets the tag before the next case */
    }
    dll_close(cap);
}

TEST_F(Router, ListenEventReachesTheListeningPipeline)
{
    struct Case {
        const char *addr;
        uint16_t port;
    } cases[] = {{"0.0.0.0", 445}, {"192.168.1.10", 8080}};
    for (const Case &c : cases) {
        net_event_record r = {};
        r.kind = NET_EVENT_KIND_LISTEN;
        r.pid = 99;
        r.laddr = ip(c.addr);
        r.lport = htons(c.port);
        route(r);
    }
    ASSERT_EQ(g_listen_calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g_listen_calls[i].pid, 99u);
        EXPECT_EQ(g_listen_calls[i].addr, cases[i].addr);
        EXPECT_EQ(g_listen_calls[i].port, cases[i].port);
    }
    EXPECT_TRUE(g_conn_calls.empty());
    EXPECT_EQ(g_refreshes, 0);
}

TEST_F(Router, OtherKindsAreIgnored)
{
    net_event_record r = outbound_to("203.0.113.70");
    for (uint32_t kind : {0u, 3u, 7u}) {
        r.kind = kind;
        route(r);
    }
    EXPECT_TRUE(g_conn_calls.empty());
    EXPECT_TRUE(g_listen_calls.empty());
    EXPECT_EQ(g_refreshes, 0);
    EXPECT_EQ(xhash_count(g_internal_ip), 0u);
}

} // namespace
