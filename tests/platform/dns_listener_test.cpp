/*
 * dns_listener_test.cpp - what the DNS listener of DNSAPI.so learns from
 * the packets it is handed (clt_dns_live_test_packet, as its socket would
 * read them): only answers to the queries this host sent, A and AAAA,
 * names as the answer carries them; and how the cache lists what it
 * learnt: newest first, within the bounds of one listing however many
 * records a flood left.  The listener's thread does not run here
 * (live = 0); the query window runs on the listener's test clock.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/linux/dns_queries.h"
#include "platform/win32.h"
#include "tests/support/dns_wire.h"
#include "tests/support/test_home.h"

namespace {

constexpr const char *kHost = "10.9.0.5";
constexpr const char *kServer = "10.9.0.53";
constexpr uint16_t kPort = 40001;
int64_t kStart = 1000000;

const WCHAR *w(const std::u16string &s) { return reinterpret_cast<const WCHAR *>(s.c_str()); }

std::string utf8(const WCHAR *s)
{
    char buf[1024];
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, nullptr, nullptr);
    return n > 0 ? std::string(buf) : std::string("(bad)");
}

std::u16string wide(const std::string &s)
{
    std::u16string out;
    WCHAR buf[1024];
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, buf, 1024);
    for (int i = 0; i + 1 < n; i++)
        out += char16_t(buf[i]);
    return out;
}

struct DnsListener : ::testing::Test {
    TestHome home;
    HMODULE dnsapi = nullptr;
    int (*packet)(const uint8_t *, size_t, int) = nullptr;
    void (*set_clock)(int64_t) = nullptr;
    void (*stats)(clt_dns_live_counters *) = nullptr;
    DnsGetCacheDataTable_fn get_table = nullptr;
    DnsApiFree_fn api_free = nullptr;

    template <typename F> F find(const char *name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, name)));
    }

    void SetUp() override
    {
        unsetenv("DNSAPI_CACHE_FILE");
        home.write("config/dns_client.ini", "[dns_client]\nlive = 0\nttl_floor = 0\n");
        dnsapi = LoadLibraryW(w(u"DNSAPI.dll"));
        ASSERT_NE(dnsapi, nullptr);
        packet = find<int (*)(const uint8_t *, size_t, int)>("clt_dns_live_test_packet");
        set_clock = find<void (*)(int64_t)>("clt_dns_live_test_set_clock_ms");
        stats = find<void (*)(clt_dns_live_counters *)>("clt_dns_live_stats");
        get_table = find<DnsGetCacheDataTable_fn>("DnsGetCacheDataTable");
        api_free = find<DnsApiFree_fn>("DnsApiFree");
        ASSERT_TRUE(packet && set_clock && stats && get_table && api_free);
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(1000);
        set_clock(kStart);
    }
    void TearDown() override
    {
        if (set_clock)
            set_clock(-1);
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(-1);
        if (dnsapi)
            FreeLibrary(dnsapi);
    }

    clt_dns_live_counters counters()
    {
        clt_dns_live_counters c{};
        stats(&c);
        return c;
    }

    int send(const std::vector<uint8_t> &p, bool outgoing) { return packet(p.data(), p.size(), outgoing ? 1 : 0); }

    /* This host asks SERVER from kHost:PORT. */
    void ask(const std::string &name, uint16_t id, uint16_t qtype = DNS_TYPE_A, uint16_t port = kPort)
    {
        EXPECT_EQ(send(wire_datagram(kHost, port, kServer, 53, wire_message(id, false, name, qtype)), true), 0);
    }
    /* An answer arrives from FROM:53 to kHost:PORT. */
    int answer(const std::vector<uint8_t> &message, const char *from = kServer, uint16_t port = kPort,
               uint16_t from_port = 53)
    {
        return send(wire_datagram(from, from_port, kHost, port, message), false);
    }

    /* The (name, type) keys of one listing, in its order. */
    std::vector<std::pair<std::string, WORD>> listed()
    {
        std::vector<std::pair<std::string, WORD>> keys;
        DNS_CACHE_ENTRY *e = nullptr;
        EXPECT_TRUE(get_table(&e));
        while (e) {
            DNS_CACHE_ENTRY *next = e->pNext;
            keys.emplace_back(utf8(e->pszName), e->wType);
            api_free(e->pszName);
            api_free(e);
            e = next;
        }
        return keys;
    }

    /* The addresses DnsQuery_W answers for NAME and TYPE (A or AAAA) as text. */
    std::vector<std::string> addresses(const std::string &name, WORD type)
    {
        std::vector<std::string> out;
        DNS_RECORDW *list = nullptr;
        std::u16string n = wide(name);
        if (DnsQuery_W(w(n), type, DNS_QUERY_NO_WIRE_QUERY | 0x8000, nullptr, &list, nullptr) != 0)
            return out;
        for (DNS_RECORDW *r = list; r; r = r->pNext) {
            char text[INET6_ADDRSTRLEN] = "";
            if (r->wType == DNS_TYPE_A && type == DNS_TYPE_A) {
                inet_ntop(AF_INET, &r->Data.A.IpAddress, text, sizeof text);
            } else if (r->wType == DNS_TYPE_AAAA && type == DNS_TYPE_AAAA) {
                EXPECT_EQ(r->wDataLength, 16);
                inet_ntop(AF_INET6, &r->Data, text, sizeof text);
            } else {
                continue;
            }
            out.push_back(text);
        }
        DnsFree(list, DnsFreeRecordList);
        return out;
    }
};

std::vector<wire_rr> one_a(const std::string &name, const char *address) { return {{name, 1, 300, address}}; }

TEST_F(DnsListener, OnlyTheAnswerToAQueryThisHostSentIsLearnt)
{
    enum kind { answered, unsolicited, mismatched };
    struct {
        const char *what;
        uint16_t id;
        const char *qname;
        uint16_t qtype;
        const char *from;
        uint16_t from_port, to_port;
        int64_t after_ms;
        kind expect;
    } cases[] = {
        {"the answer itself", 7, "w.test", DNS_TYPE_A, kServer, 53, kPort, 10, answered},
        {"the question in other letter case", 7, "W.TeSt", DNS_TYPE_A, kServer, 53, kPort, 10, answered},
        {"just within the window", 7, "w.test", DNS_TYPE_A, kServer, 53, kPort, kDnsQueryWindowMs - 1, answered},
        {"another id", 8, "w.test", DNS_TYPE_A, kServer, 53, kPort, 10, mismatched},
        {"another name", 7, "x.test", DNS_TYPE_A, kServer, 53, kPort, 10, mismatched},
        {"another type", 7, "w.test", DNS_TYPE_MX, kServer, 53, kPort, 10, mismatched},
        {"another server", 7, "w.test", DNS_TYPE_A, "10.9.0.54", 53, kPort, 10, unsolicited},
        {"another port of this host", 7, "w.test", DNS_TYPE_A, kServer, 53, kPort + 1, 10, unsolicited},
        {"after the window", 7, "w.test", DNS_TYPE_A, kServer, 53, kPort, kDnsQueryWindowMs, unsolicited},
    };
    uint64_t clt_dns_live_counters::*counter[] = {&clt_dns_live_counters::records,
                                                   &clt_dns_live_counters::unsolicited,
                                                   &clt_dns_live_counters::mismatched};
    int64_t clock = kStart;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clt_dns_cache_clear_live();
        set_clock(clock += 100000); /* forgets what an earlier case left waiting */
        ask("w.test", 7);
        set_clock(clock + c.after_ms);
        clt_dns_live_counters before = counters();
        int rc = answer(wire_message(c.id, true, c.qname, c.qtype, one_a(c.qname, "10.9.1.1")), c.from, c.to_port,
                        c.from_port);
        clt_dns_live_counters after = counters();
        EXPECT_EQ(rc, c.expect == answered ? 1 : -1);
        EXPECT_EQ(after.*counter[c.expect], before.*counter[c.expect] + 1);
        EXPECT_EQ(addresses(c.qname, DNS_TYPE_A).size(), c.expect == answered ? 1u : 0u);
        EXPECT_EQ(after.queries, before.queries);
    }

    /* An answer is taken once: the same answer again is nobody's. */
    clt_dns_cache_clear_live();
    ask("twice.test", 9);
    EXPECT_EQ(answer(wire_message(9, true, "twice.test", DNS_TYPE_A, one_a("twice.test", "10.9.1.2"))), 1);
    uint64_t before = counters().unsolicited;
    EXPECT_EQ(answer(wire_message(9, true, "twice.test", DNS_TYPE_A, one_a("twice.test", "10.9.1.3"))), -1);
    EXPECT_EQ(counters().unsolicited, before + 1);
    EXPECT_EQ(addresses("twice.test", DNS_TYPE_A), (std::vector<std::string>{"10.9.1.2"}));

    /* A query this host receives, or an answer it sends, is nobody's query. */
    uint64_t queries = counters().queries;
    EXPECT_EQ(send(wire_datagram(kServer, kPort, kHost, 53, wire_message(3, false, "in.test", DNS_TYPE_A)), false),
              0);
    EXPECT_EQ(send(wire_datagram(kHost, 53, kServer, kPort, wire_message(3, true, "in.test", DNS_TYPE_A)), true), 0);
    EXPECT_EQ(counters().queries, queries);
}

TEST_F(DnsListener, QueriesOverIpv6AreMatchedLikeIpv4Ones)
{
    const char *host = "fd20::5", *server = "fd20::53";
    auto six = [&](const char *from, uint16_t sport, const char *to, uint16_t dport, const std::vector<uint8_t> &m,
                   bool outgoing) { return send(wire_datagram6(from, sport, to, dport, m), outgoing); };
    uint64_t queries = counters().queries;
    EXPECT_EQ(six(host, kPort, server, 53, wire_message(21, false, "v6.test", DNS_TYPE_AAAA), true), 0);
    EXPECT_EQ(counters().queries, queries + 1);
    uint64_t unsolicited = counters().unsolicited;
    std::vector<uint8_t> reply =
        wire_message(21, true, "v6.test", DNS_TYPE_AAAA, {{"v6.test", 28, 300, "fd20::6:6"}});
    /* The same answer from another server, and over IPv4 from the
     * server's IPv4 address, answers nothing this host asked. */
    EXPECT_EQ(six("fd20::54", 53, host, kPort, reply, false), -1);
    EXPECT_EQ(answer(reply), -1);
    EXPECT_EQ(counters().unsolicited, unsolicited + 2);
    EXPECT_EQ(six(server, 53, host, kPort, reply, false), 1);
    EXPECT_EQ(addresses("v6.test", DNS_TYPE_AAAA), (std::vector<std::string>{"fd20::6:6"}));

    /* A payload length past the packet is broken; an extension header
     * first is not followed. */
    std::vector<uint8_t> bad = wire_datagram6(server, 53, host, kPort, reply);
    bad[4] = 0xFF;
    uint64_t malformed = counters().malformed;
    EXPECT_EQ(send(bad, false), -1);
    EXPECT_EQ(counters().malformed, malformed + 1);
    std::vector<uint8_t> hop = wire_datagram6(server, 53, host, kPort, reply);
    hop[6] = 0; /* hop-by-hop options */
    EXPECT_EQ(send(hop, false), 0);
}

TEST_F(DnsListener, BrokenAnswersToAQueryAreCountedByKind)
{
    struct {
        const char *what;
        std::vector<uint8_t> message;
        uint64_t clt_dns_live_counters::*counter;
    } cases[] = {
        {"TC bit", wire_message(5, true, "b.test", DNS_TYPE_A, one_a("b.test", "10.9.2.1"), true),
         &clt_dns_live_counters::truncated},
        {"records cut short", wire_message(5, true, "b.test", DNS_TYPE_A, one_a("b.test", "10.9.2.1")),
         &clt_dns_live_counters::malformed},
        {"header only", std::vector<uint8_t>{0, 5, 0x81, 0x80, 0, 1}, &clt_dns_live_counters::malformed},
        {"no question", std::vector<uint8_t>{0, 5, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
         &clt_dns_live_counters::malformed},
    };
    cases[1].message.resize(cases[1].message.size() - 3);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ask("b.test", 5);
        uint64_t before = counters().*c.counter;
        EXPECT_EQ(answer(c.message), -1);
        EXPECT_EQ(counters().*c.counter, before + 1);
        EXPECT_TRUE(addresses("b.test", DNS_TYPE_A).empty());
        set_clock(kStart += kDnsQueryWindowMs); /* the query of a malformed case still waits */
    }
    /* A datagram whose UDP length runs past the packet. */
    std::vector<uint8_t> bad = wire_datagram(kServer, 53, kHost, kPort, wire_message(5, true, "b.test", 1));
    bad[24] = 0xFF;
    uint64_t before = counters().malformed;
    EXPECT_EQ(send(bad, false), -1);
    EXPECT_EQ(counters().malformed, before + 1);
}

TEST_F(DnsListener, AaaaAnswersAreLearntAndAnsweredWithTheirSixteenBytes)
{
    ask("six.test", 11, DNS_TYPE_AAAA);
    EXPECT_EQ(answer(wire_message(11, true, "six.test", DNS_TYPE_AAAA,
                                  {{"six.test", 5, 300, "v6.six.test"}, {"v6.six.test", 28, 300, "fd20::6:1"},
                                   {"v6.six.test", 28, 300, "fd20::6:2"}})),
              1);
    EXPECT_EQ(addresses("six.test", DNS_TYPE_AAAA), (std::vector<std::string>{"fd20::6:1", "fd20::6:2"}));
    EXPECT_TRUE(addresses("six.test", DNS_TYPE_A).empty());
    std::vector<std::pair<std::string, WORD>> keys = listed();
    EXPECT_NE(std::find(keys.begin(), keys.end(), std::make_pair(std::string("six.test"), WORD(DNS_TYPE_AAAA))),
              keys.end());
    /* The same query for A, answered: both families side by side. */
    ask("six.test", 12, DNS_TYPE_A);
    EXPECT_EQ(answer(wire_message(12, true, "six.test", DNS_TYPE_A, one_a("six.test", "10.9.6.1"))), 1);
    EXPECT_EQ(addresses("six.test", DNS_TYPE_A), (std::vector<std::string>{"10.9.6.1"}));
    EXPECT_EQ(addresses("six.test", DNS_TYPE_AAAA).size(), 2u);
    EXPECT_EQ(listed().front(), std::make_pair(std::string("six.test"), WORD(DNS_TYPE_A)));
}

TEST_F(DnsListener, NamesAreWrittenAsTheAnswerCarriesThemWithUnsafeBytesEscaped)
{
    struct {
        const char *what;
        std::string wire;  /* the question name, in dns_wire's notation */
        std::string text;  /* as the cache holds it */
    } cases[] = {
        {"UTF-8 labels", "caf\xc3\xa9.\xe4\xbe\x8b.test", "caf\xc3\xa9.\xe4\xbe\x8b.test"},
        {"a control byte and a blank", "a\\007b\\032c.test", "a\\007b\\032c.test"},
        {"broken UTF-8 and a C1 control", "x\\195.\\194\\133.test", "x\\195.\\194\\133.test"},
        {"a dot and a backslash inside a label", "a\\.b\\\\c.test", "a\\.b\\\\c.test"},
        {"a newline", "line\\010break.test", "line\\010break.test"},
    };
    uint16_t id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ask(c.wire, ++id);
        ASSERT_EQ(answer(wire_message(id, true, c.wire, DNS_TYPE_A,
                                      {{c.wire, 5, 300, "t." + c.wire}, {"t." + c.wire, 1, 300, "10.9.3.1"}})),
                  1);
        EXPECT_EQ(addresses(c.text, DNS_TYPE_A), (std::vector<std::string>{"10.9.3.1"}));
        /* The chain's names come through c-ares, written the same way. */
        DNS_RECORDW *list = nullptr;
        std::u16string n = wide(c.text);
        ASSERT_EQ(DnsQuery_W(w(n), DNS_TYPE_CNAME, 0, nullptr, &list, nullptr), 0);
        EXPECT_EQ(utf8(list->Data.CNAME.pNameHost), "t." + c.text);
        DnsFree(list, DnsFreeRecordList);
    }
}

TEST_F(DnsListener, ListingIsNewestFirstAndBoundedWhateverTheFlood)
{
    home.write("var/cache/dns_cache.txt", "file-a.test A 10.8.0.1\nfile-six.test AAAA fd20::8:1\n");
    /* A flood of real answers: far more records than the cache keeps. */
    const int flood = 100000;
    for (int i = 0; i < flood; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        std::string addr = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                           std::to_string(i & 255);
        ASSERT_EQ(clt_dns_cache_add(name.c_str(), DNS_TYPE_A, addr.c_str(), 300), 0);
    }
    std::vector<std::pair<std::string, WORD>> keys = listed();
    ASSERT_EQ(keys.size(), kDnsCacheListMaxAddrs + 1); /* the A budget, and the file's AAAA */
    for (size_t i = 0; i < kDnsCacheListMaxAddrs; i++)
        ASSERT_EQ(keys[i].first, "n" + std::to_string(flood - 1 - int(i)) + ".test") << i;
    EXPECT_EQ(keys.back(), std::make_pair(std::string("file-six.test"), WORD(DNS_TYPE_AAAA)));
    /* The oldest gave way to the newest. */
    EXPECT_TRUE(addresses("n0.test", DNS_TYPE_A).empty());
    EXPECT_EQ(addresses("n" + std::to_string(flood - kDnsCacheMaxLiveRecords) + ".test", DNS_TYPE_A).size(), 1u);
    EXPECT_TRUE(addresses("n" + std::to_string(flood - kDnsCacheMaxLiveRecords - 1) + ".test", DNS_TYPE_A).empty());

    /* Each A key costs the budget its addresses; AAAA keys have their own;
     * a renewed record is the newest. */
    clt_dns_cache_clear_live();
    ASSERT_EQ(clt_dns_cache_add("old.test", DNS_TYPE_A, "10.7.0.1", 300), 0);
    for (int i = 0; i < int(kDnsCacheListMaxAddrs) - 2; i++)
        ASSERT_EQ(clt_dns_cache_add("many.test", DNS_TYPE_A, ("10.7.1." + std::to_string(i % 250) + "").c_str(), 300),
                  0) << i;
    ASSERT_EQ(clt_dns_cache_add("v6.test", DNS_TYPE_AAAA, "fd20::7:1", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("old.test", DNS_TYPE_A, "10.7.0.1", 300), 0); /* renewed */
    keys = listed();
    EXPECT_EQ(keys, (std::vector<std::pair<std::string, WORD>>{{"old.test", DNS_TYPE_A},
                                                                {"v6.test", DNS_TYPE_AAAA},
                                                                {"many.test", DNS_TYPE_A},
                                                                {"file-a.test", DNS_TYPE_A},
                                                                {"file-six.test", DNS_TYPE_AAAA}}));
}

TEST_F(DnsListener, AnAddressIsListedUnderTheNameLearntLast)
{
    /* The module keeps the name it stores last for an address: an older
     * name whose addresses a newer one all carries is left out, one with
     * an address of its own is not. */
    home.write("var/cache/dns_cache.txt", "file.test A 10.6.0.1\nfile1.test A 10.6.1.1\nfile2.test A 10.6.1.1\n");
    ASSERT_EQ(clt_dns_cache_add("partial.test", DNS_TYPE_A, "10.6.0.1", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("partial.test", DNS_TYPE_A, "10.6.0.2", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("old.test", DNS_TYPE_A, "10.6.0.1", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("new.test", DNS_TYPE_A, "10.6.0.1", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("new.test", DNS_TYPE_AAAA, "fd20::6:1", 300), 0);
    ASSERT_EQ(clt_dns_cache_add("old.test", DNS_TYPE_AAAA, "fd20::6:1", 300), 0); /* renewed: the newest AAAA */
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, WORD>>{{"old.test", DNS_TYPE_AAAA},
                                                                    {"new.test", DNS_TYPE_A},
                                                                    {"partial.test", DNS_TYPE_A},
                                                                    {"file1.test", DNS_TYPE_A},
                                                                    {"file2.test", DNS_TYPE_A}}));
    /* Left out of the listing, not out of the cache.  The file's lines give
     * way to live names only: among them the later line wins, as it always
     * did. */
    EXPECT_EQ(addresses("old.test", DNS_TYPE_A), (std::vector<std::string>{"10.6.0.1"}));
    EXPECT_EQ(addresses("file.test", DNS_TYPE_A), (std::vector<std::string>{"10.6.0.1"}));
}

} // namespace
