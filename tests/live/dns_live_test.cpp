/*
 * dns_live_test.cpp - the DNS client stand-in learns names from the DNS
 * answers this host receives: a responder on 127.0.0.2:53 answers a client
 * on loopback, and the listener started by DNSAPI.so (in this process)
 * adds the answer to the cache that DnsQuery_W and DnsGetCacheDataTable
 * serve.  Needs CAP_NET_RAW; skipped without it.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/win32.h"
#include "tests/live/live_support.h"
#include "tests/support/test_home.h"

namespace {

const WCHAR *wide(const std::u16string &s) { return reinterpret_cast<const WCHAR *>(s.c_str()); }

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

/* The A addresses (dotted) or CNAME targets DnsQuery_W answers for name. */
std::vector<std::string> answers(const std::string &name, WORD type)
{
    std::vector<std::string> out;
    DNS_RECORDW *list = nullptr;
    std::u16string w = u16(name);
    if (DnsQuery_W(wide(w), type, 0x8010, nullptr, &list, nullptr) != 0)
        return out;
    for (DNS_RECORDW *r = list; r; r = r->pNext) {
        if (r->wType != type)
            continue;
        if (type == DNS_TYPE_A) {
            in_addr a{};
            a.s_addr = r->Data.A.IpAddress;
            out.push_back(inet_ntoa(a));
        } else {
            std::string host;
            for (const WCHAR *c = r->Data.PTR.pNameHost; c && *c; c++)
                host.push_back(char(*c));
            out.push_back(host);
        }
    }
    DnsFree(list, DnsFreeRecordList);
    return out;
}

class DnsLive : public ::testing::Test {
protected:
    TestHome home;
    void (*stats)(clt_dns_live_counters *) = nullptr;
    int responder = -1, client = -1;

    void SetUp() override
    {
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(1000);
        HMODULE dnsapi = LoadLibraryW(wide(u"DNSAPI.dll"));
        ASSERT_NE(dnsapi, nullptr);
        auto get_table = reinterpret_cast<BOOL (*)(DNS_CACHE_ENTRY **)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "DnsGetCacheDataTable")));
        stats = reinterpret_cast<void (*)(clt_dns_live_counters *)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "clt_dns_live_stats")));
        ASSERT_NE(get_table, nullptr);
        ASSERT_NE(stats, nullptr);
        DNS_CACHE_ENTRY *e = nullptr;
        get_table(&e); /* starts the listener */
        while (e) {
            DNS_CACHE_ENTRY *next = e->pNext;
            free(e->pszName);
            free(e);
            e = next;
        }
        if (!poll_until([&] { return counters().running == 1; }, 2000))
            GTEST_SKIP() << "the DNS answer listener cannot run here (it needs CAP_NET_RAW)";
        responder = bound_socket(SOCK_DGRAM, "127.0.0.2", 53);
        ASSERT_GE(responder, 0) << "cannot bind 127.0.0.2:53";
        client = bound_socket(SOCK_DGRAM, "127.0.0.5", 0);
        ASSERT_GE(client, 0);
    }
    void TearDown() override
    {
        if (responder >= 0)
            close(responder);
        if (client >= 0)
            close(client);
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(-1);
    }

    clt_dns_live_counters counters()
    {
        clt_dns_live_counters c{};
        stats(&c);
        return c;
    }

    /* The client asks, the responder reads the question and sends `reply`. */
    void exchange(const std::string &qname, const std::vector<uint8_t> &reply)
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.2", &server.sin_addr);
        std::vector<uint8_t> q = dns_query(qname, 0x4242);
        ASSERT_EQ(sendto(client, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server),
                  (ssize_t)q.size());
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ASSERT_GT(recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen), 0);
        ASSERT_EQ(sendto(responder, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), flen),
                  (ssize_t)reply.size());
        ASSERT_GT(recv(client, buf, sizeof buf, 0), 0);
    }
};

TEST_F(DnsLive, AnswerIsServedUntilItsTtlRunsOut)
{
    exchange("probe-a.test", dns_answer("probe-a.test", {{"probe-a.test", 1, 90, "127.0.0.3"},
                                                         {"probe-a.test", 1, 120, "127.0.0.4"}}));
    ASSERT_TRUE(poll_until([] { return answers("probe-a.test", DNS_TYPE_A).size() == 2; }))
        << "the answer never reached the cache";
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A), (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));

    /* The cache list names it, as the module walks it. */
    HMODULE dnsapi = LoadLibraryW(wide(u"DNSAPI.dll"));
    auto get_table = reinterpret_cast<BOOL (*)(DNS_CACHE_ENTRY **)>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "DnsGetCacheDataTable")));
    DNS_CACHE_ENTRY *e = nullptr;
    ASSERT_TRUE(get_table(&e));
    bool listed = false;
    while (e) {
        DNS_CACHE_ENTRY *next = e->pNext;
        std::string name;
        for (const WCHAR *c = e->pszName; *c; c++)
            name.push_back(char(*c));
        listed |= name == "probe-a.test" && e->wType == DNS_TYPE_A;
        free(e->pszName);
        free(e);
        e = next;
    }
    EXPECT_TRUE(listed);

    /* TTLs above the floor are kept as they are, each address its own. */
    clt_dns_cache_test_set_now(1089);
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A).size(), 2u);
    clt_dns_cache_test_set_now(1090);
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A), (std::vector<std::string>{"127.0.0.4"}));
    clt_dns_cache_test_set_now(1120);
    EXPECT_TRUE(answers("probe-a.test", DNS_TYPE_A).empty());
}

TEST_F(DnsLive, ShortTtlsAreKeptForTheFloor)
{
    /* The agent's config as shipped: the default floor. */
    const int64_t floor = kDnsLiveDefaultTtlFloor;
    exchange("short.test", dns_answer("short.test", {{"short.test", 1, 0, "127.0.0.7"},
                                                     {"short.test", 1, 5, "127.0.0.8"}}));
    ASSERT_TRUE(poll_until([] { return answers("short.test", DNS_TYPE_A).size() == 2; }))
        << "a TTL 0 answer was not kept";
    clt_dns_cache_test_set_now(1000 + floor - 1);
    EXPECT_EQ(answers("short.test", DNS_TYPE_A).size(), 2u);
    clt_dns_cache_test_set_now(1000 + floor);
    EXPECT_TRUE(answers("short.test", DNS_TYPE_A).empty());
}

TEST_F(DnsLive, CnameChainAnswersTheQuestionName)
{
    exchange("www.chain.test", dns_answer("www.chain.test", {{"www.chain.test", 5, 300, "mid.chain.test"},
                                                             {"mid.chain.test", 5, 300, "end.chain.test"},
                                                             {"end.chain.test", 1, 100, "127.0.0.6"}}));
    ASSERT_TRUE(poll_until([] { return !answers("www.chain.test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("www.chain.test", DNS_TYPE_A), (std::vector<std::string>{"127.0.0.6"}));
    EXPECT_EQ(answers("www.chain.test", DNS_TYPE_CNAME), (std::vector<std::string>{"mid.chain.test"}));
    /* No record outlives the shortest TTL of the chain. */
    clt_dns_cache_test_set_now(1100);
    EXPECT_TRUE(answers("www.chain.test", DNS_TYPE_A).empty());
    EXPECT_TRUE(answers("www.chain.test", DNS_TYPE_CNAME).empty());
}

TEST_F(DnsLive, BrokenAndTruncatedAnswersAreCountedAndDropped)
{
    struct {
        const char *what;
        std::vector<uint8_t> reply;
        uint64_t clt_dns_live_counters::*counter;
    } cases[] = {
        {"cut short", dns_answer("bad1.test", {{"bad1.test", 1, 60, "127.0.0.7"}}), &clt_dns_live_counters::malformed},
        {"TC bit", dns_answer("bad2.test", {{"bad2.test", 1, 60, "127.0.0.7"}}, true),
         &clt_dns_live_counters::truncated},
        {"header only", std::vector<uint8_t>(6, 0x81), &clt_dns_live_counters::malformed},
    };
    cases[0].reply.resize(cases[0].reply.size() - 3);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = counters().*c.counter;
        exchange("bad.test", c.reply);
        EXPECT_TRUE(poll_until([&] { return counters().*c.counter > before; }));
    }
    EXPECT_TRUE(answers("bad1.test", DNS_TYPE_A).empty());
    EXPECT_TRUE(answers("bad2.test", DNS_TYPE_A).empty());
    /* The listener goes on: a good answer after the bad ones is learnt. */
    exchange("good.test", dns_answer("good.test", {{"good.test", 1, 60, "127.0.0.8"}}));
    EXPECT_TRUE(poll_until([] { return answers("good.test", DNS_TYPE_A).size() == 1; }));
}

} // namespace
