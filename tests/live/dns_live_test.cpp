/*
 * dns_live_test.cpp - names learnt from the DNS answers this host receives:
 * the listener started by DNSAPI.so in this process, fed by a responder of
 * our own on 127.20.0.2:53 (answers built by hand, broken ones too); the
 * cache is read through DnsQuery_W and DnsGetCacheDataTable with the
 * cache's test clock.  Every address is in 127.20.0.0/16, which no other
 * test uses.  Port 53 and the packet socket need root: without it the tests
 * skip.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/linux/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/win32.h"
#include "tests/live/live_support.h"
#include "tests/support/test_home.h"

namespace {

constexpr const char *kResponder = "127.20.0.2"; /* our own hand-made answers */
constexpr const char *kAsker = "127.20.0.5";     /* where the questions come from */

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

/* ---- the listener of this process ---------------------------------------- */

class DnsLive : public ::testing::Test {
protected:
    TestHome home;
    HMODULE dnsapi = nullptr;
    BOOL (*get_table)(DNS_CACHE_ENTRY **) = nullptr;
    void (*stats)(clt_dns_live_counters *) = nullptr;
    void (*hold)(int) = nullptr;
    int responder = -1, client = -1;

    template <typename F> F find(const char *name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, name)));
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the DNS answer listener needs root (CAP_NET_RAW), and port 53 too";
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(1000);
        dnsapi = LoadLibraryW(wide(u"DNSAPI.dll"));
        ASSERT_NE(dnsapi, nullptr);
        get_table = find<BOOL (*)(DNS_CACHE_ENTRY **)>("DnsGetCacheDataTable");
        stats = find<void (*)(clt_dns_live_counters *)>("clt_dns_live_stats");
        hold = find<void (*)(int)>("clt_dns_live_test_hold");
        ASSERT_NE(get_table, nullptr);
        ASSERT_NE(stats, nullptr);
        ASSERT_NE(hold, nullptr);
        listed(); /* starts the listener */
        ASSERT_TRUE(poll_until([&] { return counters().running == 1; }, 2000))
            << "the DNS answer listener does not run, although this is root";
        responder = bound_socket(SOCK_DGRAM, kResponder, 53);
        ASSERT_GE(responder, 0) << "cannot bind " << kResponder << ":53";
        client = bound_socket(SOCK_DGRAM, kAsker, 0);
        ASSERT_GE(client, 0);
    }
    void TearDown() override
    {
        if (hold)
            hold(0);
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

    /* The (name, type) keys of the cache list, as the module walks it. */
    std::vector<std::pair<std::string, WORD>> listed()
    {
        std::vector<std::pair<std::string, WORD>> keys;
        DNS_CACHE_ENTRY *e = nullptr;
        EXPECT_TRUE(get_table(&e));
        while (e) {
            DNS_CACHE_ENTRY *next = e->pNext;
            std::string name;
            for (const WCHAR *c = e->pszName; *c; c++)
                name.push_back(char(*c));
            keys.emplace_back(name, e->wType);
            free(e->pszName);
            free(e);
            e = next;
        }
        return keys;
    }
    bool listed(const std::string &name, WORD type)
    {
        for (const auto &k : listed())
            if (k.first == name && k.second == type)
                return true;
        return false;
    }

    /* The client asks, the responder reads the question and sends `reply`. */
    void exchange(const std::string &qname, const std::vector<uint8_t> &reply)
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(53);
        inet_pton(AF_INET, kResponder, &server.sin_addr);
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
    exchange("probe-a.test", dns_answer("probe-a.test", {{"probe-a.test", 1, 90, "127.20.10.3"},
                                                         {"probe-a.test", 1, 120, "127.20.10.4"}}));
    ASSERT_TRUE(poll_until([] { return answers("probe-a.test", DNS_TYPE_A).size() == 2; }))
        << "the answer never reached the cache";
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.3", "127.20.10.4"}));
    EXPECT_TRUE(listed("probe-a.test", DNS_TYPE_A));

    /* TTLs above the floor are kept as they are, each address its own. */
    clt_dns_cache_test_set_now(1089);
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A).size(), 2u);
    clt_dns_cache_test_set_now(1090);
    EXPECT_EQ(answers("probe-a.test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.4"}));
    clt_dns_cache_test_set_now(1120);
    EXPECT_TRUE(answers("probe-a.test", DNS_TYPE_A).empty());
    EXPECT_FALSE(listed("probe-a.test", DNS_TYPE_A));
}

TEST_F(DnsLive, ShortTtlsAreKeptForTheFloor)
{
    /* The agent's config as shipped: the default floor. */
    const int64_t floor = kDnsLiveDefaultTtlFloor;
    exchange("short.test", dns_answer("short.test", {{"short.test", 1, 0, "127.20.10.7"},
                                                     {"short.test", 1, 5, "127.20.10.8"}}));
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
                                                             {"end.chain.test", 1, 100, "127.20.10.6"}}));
    ASSERT_TRUE(poll_until([] { return !answers("www.chain.test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("www.chain.test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.6"}));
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
        {"cut short", dns_answer("bad1.test", {{"bad1.test", 1, 60, "127.20.10.9"}}),
         &clt_dns_live_counters::malformed},
        {"TC bit", dns_answer("bad2.test", {{"bad2.test", 1, 60, "127.20.10.9"}}, true),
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
    exchange("good.test", dns_answer("good.test", {{"good.test", 1, 60, "127.20.10.10"}}));
    EXPECT_TRUE(poll_until([] { return answers("good.test", DNS_TYPE_A).size() == 1; }));
}

TEST_F(DnsLive, ListingTakesInAnswersTheThreadHasNotReadYet)
{
    /* With the thread held, the answer waits on the socket: only the
     * listing itself can have taken it in. */
    hold(1);
    uint64_t answers_before = counters().answers;
    exchange("queued.test", dns_answer("queued.test", {{"queued.test", 1, 300, "127.20.10.11"}}));
    EXPECT_EQ(counters().answers, answers_before) << "the held thread read the answer";
    EXPECT_TRUE(listed("queued.test", DNS_TYPE_A));
    EXPECT_EQ(answers("queued.test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.11"}));
}

} // namespace
