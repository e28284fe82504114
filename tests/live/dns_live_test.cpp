/*
 * dns_live_test.cpp - names learnt from the DNS answers this host receives.
 *
 * DnsLive, DnsLiveDnsmasq: the listener started by DNSAPI.so in this
 * process, fed by a responder of our own on 127.20.N.2:53 (answers built
 * by hand, broken ones too) or by Debian's dnsmasq on 127.20.N.53:53; the
 * cache is read through DnsQuery_W and DnsGetCacheDataTable with the
 * cache's test clock.
 *
 * DnsmasqAgent, DnsmasqAgentWithoutFloor: the staged agent as it ships
 * (the second with ttl_floor = 0), a dnsmasq of the test's own, a query,
 * then a connection to the answered address from another address of
 * 127.20/16, and the DNS-query report the module writes for it (upload
 * kind 5).  dnsmasq answers its --host-record and --cname records with
 * TTL 0 unless told otherwise, so each of these connections is named only
 * because the listener keeps a learnt record for its ttl_floor.
 *
 * Every address is in 127.20.0.0/16 (and 127.21/16 for flooded ones),
 * which no other test uses; the responder and dnsmasq bind 127.20.N.2
 * and 127.20.N.53 with N from the process id (run_address); dnsmasq
 * binds only its own address, reads only the config written here and is
 * stopped by the test.  Port 53 and the packet socket need root: without
 * it the tests skip.  Every wait is bounded.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <functional>
#include <memory>

#include "platform/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/win32.h"
#include "tests/live/live_support.h"
#include "tests/support/dns_wire.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_home.h"

namespace {

/* The addresses this run binds: their third byte comes from the process
 * id, so that runs of this program side by side (other checkouts on the
 * same host) do not take each other's port 53. */
const char *run_address(int last)
{
    static std::string addresses[256];
    std::string &a = addresses[last & 255];
    if (a.empty())
        a = "127.20." + std::to_string(100 + getpid() % 100) + "." + std::to_string(last & 255);
    return a.c_str();
}

/* The suffix of the names the tests of this process's listener ask for:
 * the listener of every run on this host sees every other run's answers
 * too, and these tests look names up.  The agent's tests look addresses
 * up, so they keep names that are the same in every run: another run's
 * answer for an address then names it as this run's would. */
const std::string kRun = ".r" + std::to_string(100 + getpid() % 100);

const char *const kResponder = run_address(2); /* our own hand-made answers */
const char *const kAsker = run_address(5);     /* where the questions come from */
const char *const kDnsmasq = run_address(53);
constexpr const char *kConnSpool = "var/spool/upload2mgr/3.jsonl";
constexpr const char *kDnsSpool = "var/spool/upload2mgr/5.jsonl";
constexpr uint16_t kTypeA = 1, kTypeAaaa = 28;

const WCHAR *wide(const std::u16string &s) { return reinterpret_cast<const WCHAR *>(s.c_str()); }

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

/* The A or AAAA addresses (as text) or CNAME targets DnsQuery_W answers
 * for name. */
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
        } else if (type == DNS_TYPE_AAAA) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &r->Data, text, sizeof text);
            out.push_back(text);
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

/* The path of the dnsmasq program, or "" when it is not installed. */
std::string dnsmasq_program()
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    for (size_t at = 0; at <= path.size();) {
        size_t colon = path.find(':', at);
        std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        at = colon == std::string::npos ? path.size() + 1 : colon + 1;
        std::string candidate = dir + "/dnsmasq";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

/* A dnsmasq of the test's own on kDnsmasq:53: no upstream, no hosts file,
 * only the records it is given, bound to its one address.  Its log (every
 * query) is in the home's dnsmasq.log. */
class Dnsmasq {
public:
    ~Dnsmasq() { stop(); }

    /* Starts it and waits until it answers; "" or why it did not. */
    std::string start(const TestHome &home, const std::vector<std::string> &records)
    {
        std::string program = dnsmasq_program();
        if (program.empty())
            return "dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)";
        std::string conf = "port=53\nlisten-address=" + std::string(kDnsmasq) +
                           "\nbind-interfaces\nno-resolv\nno-hosts\nhost-record=ready" + kRun + ".test,127.20.0.99\n";
        for (const std::string &r : records)
            conf += r + "\n";
        home.write("dnsmasq.conf", conf);
        log_ = home.path("dnsmasq.log");
        std::vector<std::string> args = {program, "--keep-in-foreground", "--conf-file=" + home.path("dnsmasq.conf"),
                                         "--pid-file=", "--log-facility=-", "--log-queries"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            return "cannot write " + log_;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        if (pid_ < 0)
            return "fork failed";
        bool ready = poll_until(
            [&] {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                return !dns_ask(kAsker, kDnsmasq, dns_query("ready" + kRun + ".test", 1, kTypeA, 0), 100).empty();
            },
            5000);
        if (pid_ < 0)
            return "dnsmasq ended at once: " + home.read("dnsmasq.log");
        return ready ? "" : "dnsmasq did not answer within 5 s: " + home.read("dnsmasq.log");
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!poll_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

/* Asks dnsmasq for name; the answer's records (the whole answer in ok). */
dns_reply ask_dnsmasq(const std::string &name, uint16_t type = kTypeA, uint16_t edns_size = 0)
{
    static uint16_t id = 0x2000;
    return parse_dns_reply(dns_ask(kAsker, kDnsmasq, dns_query(name, ++id, type, edns_size)));
}

/* Sends datagrams with any source address and port, as a forger on the
 * path would (a raw socket, root only). */
class forger {
public:
    forger() : fd_(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
    ~forger()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const char *from, uint16_t sport, const char *to, uint16_t dport, const std::vector<uint8_t> &dns)
    {
        return send(to, wire_datagram(from, sport, to, dport, dns));
    }
    /* A whole datagram (wire_datagram) to TO. */
    bool send(const char *to, const std::vector<uint8_t> &p)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, to, &a.sin_addr);
        return sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(p.size());
    }

private:
    int fd_;
};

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
    exchange("probe-a" + kRun + ".test", dns_answer("probe-a" + kRun + ".test", {{"probe-a" + kRun + ".test", 1, 90, "127.20.10.3"},
                                                         {"probe-a" + kRun + ".test", 1, 120, "127.20.10.4"}}));
    ASSERT_TRUE(poll_until([] { return answers("probe-a" + kRun + ".test", DNS_TYPE_A).size() == 2; }))
        << "the answer never reached the cache";
    EXPECT_EQ(answers("probe-a" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.3", "127.20.10.4"}));
    EXPECT_TRUE(listed("probe-a" + kRun + ".test", DNS_TYPE_A));

    /* TTLs above the floor are kept as they are, each address its own. */
    clt_dns_cache_test_set_now(1089);
    EXPECT_EQ(answers("probe-a" + kRun + ".test", DNS_TYPE_A).size(), 2u);
    clt_dns_cache_test_set_now(1090);
    EXPECT_EQ(answers("probe-a" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.4"}));
    clt_dns_cache_test_set_now(1120);
    EXPECT_TRUE(answers("probe-a" + kRun + ".test", DNS_TYPE_A).empty());
    EXPECT_FALSE(listed("probe-a" + kRun + ".test", DNS_TYPE_A));
}

TEST_F(DnsLive, ShortTtlsAreKeptForTheFloor)
{
    /* The agent's config as shipped: the default floor. */
    const int64_t floor = kDnsLiveDefaultTtlFloor;
    exchange("short" + kRun + ".test", dns_answer("short" + kRun + ".test", {{"short" + kRun + ".test", 1, 0, "127.20.10.7"},
                                                     {"short" + kRun + ".test", 1, 5, "127.20.10.8"}}));
    ASSERT_TRUE(poll_until([] { return answers("short" + kRun + ".test", DNS_TYPE_A).size() == 2; }))
        << "a TTL 0 answer was not kept";
    clt_dns_cache_test_set_now(1000 + floor - 1);
    EXPECT_EQ(answers("short" + kRun + ".test", DNS_TYPE_A).size(), 2u);
    clt_dns_cache_test_set_now(1000 + floor);
    EXPECT_TRUE(answers("short" + kRun + ".test", DNS_TYPE_A).empty());
}

TEST_F(DnsLive, CnameChainAnswersTheQuestionName)
{
    exchange("www.chain" + kRun + ".test", dns_answer("www.chain" + kRun + ".test", {{"www.chain" + kRun + ".test", 5, 300, "mid.chain" + kRun + ".test"},
                                                             {"mid.chain" + kRun + ".test", 5, 300, "end.chain" + kRun + ".test"},
                                                             {"end.chain" + kRun + ".test", 1, 100, "127.20.10.6"}}));
    ASSERT_TRUE(poll_until([] { return !answers("www.chain" + kRun + ".test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("www.chain" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.6"}));
    EXPECT_EQ(answers("www.chain" + kRun + ".test", DNS_TYPE_CNAME), (std::vector<std::string>{"mid.chain" + kRun + ".test"}));
    /* No record outlives the shortest TTL of the chain. */
    clt_dns_cache_test_set_now(1100);
    EXPECT_TRUE(answers("www.chain" + kRun + ".test", DNS_TYPE_A).empty());
    EXPECT_TRUE(answers("www.chain" + kRun + ".test", DNS_TYPE_CNAME).empty());
}

TEST_F(DnsLive, BrokenAndTruncatedAnswersAreCountedAndDropped)
{
    struct {
        const char *what;
        std::string asked;
        std::vector<uint8_t> reply;
        uint64_t clt_dns_live_counters::*counter;
    } cases[] = {
        {"cut short", "bad1" + kRun + ".test", dns_answer("bad1" + kRun + ".test", {{"bad1" + kRun + ".test", 1, 60, "127.20.10.9"}}),
         &clt_dns_live_counters::malformed},
        {"TC bit", "bad2" + kRun + ".test", dns_answer("bad2" + kRun + ".test", {{"bad2" + kRun + ".test", 1, 60, "127.20.10.9"}}, true),
         &clt_dns_live_counters::truncated},
        {"header only", "bad" + kRun + ".test", std::vector<uint8_t>(6, 0x81), &clt_dns_live_counters::malformed},
        {"another question", "bad3" + kRun + ".test", dns_answer("bad2" + kRun + ".test", {{"bad2" + kRun + ".test", 1, 60, "127.20.10.9"}}),
         &clt_dns_live_counters::mismatched},
    };
    cases[0].reply.resize(cases[0].reply.size() - 3);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = counters().*c.counter;
        exchange(c.asked, c.reply);
        EXPECT_TRUE(poll_until([&] { return counters().*c.counter > before; }));
    }
    EXPECT_TRUE(answers("bad1" + kRun + ".test", DNS_TYPE_A).empty());
    EXPECT_TRUE(answers("bad2" + kRun + ".test", DNS_TYPE_A).empty());
    /* The listener goes on: a good answer after the bad ones is learnt. */
    exchange("good" + kRun + ".test", dns_answer("good" + kRun + ".test", {{"good" + kRun + ".test", 1, 60, "127.20.10.10"}}));
    EXPECT_TRUE(poll_until([] { return answers("good" + kRun + ".test", DNS_TYPE_A).size() == 1; }));
}

TEST_F(DnsLive, ListingTakesInAnswersTheThreadHasNotReadYet)
{
    /* With the thread held, the answer waits on the socket: only the
     * listing itself can have taken it in. */
    hold(1);
    uint64_t answers_before = counters().answers;
    exchange("queued" + kRun + ".test", dns_answer("queued" + kRun + ".test", {{"queued" + kRun + ".test", 1, 300, "127.20.10.11"}}));
    EXPECT_EQ(counters().answers, answers_before) << "the held thread read the answer";
    EXPECT_TRUE(listed("queued" + kRun + ".test", DNS_TYPE_A));
    EXPECT_EQ(answers("queued" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.10.11"}));
}

/* A UDP socket on ::1 and PORT (0: any); -1 on failure.  Port 53 is
 * taken with SO_REUSEADDR: the test only sends from it, and another run
 * may hold it too. */
int bound_socket6(uint16_t port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0 || (port && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0))
        return fd < 0 ? -1 : (close(fd), -1);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(DnsLive, AnswerOverIpv6IsLearnt)
{
    int server = bound_socket6(53), asker = bound_socket6(0);
    ASSERT_GE(server, 0);
    ASSERT_GE(asker, 0);
    sockaddr_in6 to{}, back{};
    socklen_t len = sizeof back;
    ASSERT_EQ(getsockname(asker, reinterpret_cast<sockaddr *>(&back), &len), 0);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(53);
    to.sin6_addr = in6addr_loopback;
    const std::string name = "six" + kRun + ".test";
    std::vector<uint8_t> q = wire_message(0x3636, false, name, kTypeAaaa);
    std::vector<uint8_t> a = wire_message(0x3636, true, name, kTypeAaaa, {{name, 28, 300, "fd20::36:1"}});
    ASSERT_EQ(sendto(asker, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), (ssize_t)q.size());
    ASSERT_EQ(sendto(server, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&back), len), (ssize_t)a.size());
    EXPECT_TRUE(poll_until([&] { return !answers(name, DNS_TYPE_AAAA).empty(); })) << "not learnt over IPv6";
    EXPECT_EQ(answers(name, DNS_TYPE_AAAA), (std::vector<std::string>{"fd20::36:1"}));
    close(server);
    close(asker);
}

/* The same listener, fed by dnsmasq. */
class DnsLiveDnsmasq : public DnsLive {
protected:
    Dnsmasq dnsmasq;

    void SetUp() override
    {
        DnsLive::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::string why = dnsmasq.start(home, {"host-record=live-zero" + kRun + ".test,127.20.11.1",
                                               "host-record=live-six" + kRun + ".test,127.20.11.2,fd20::11:2",
                                               "host-record=live-first" + kRun + ".test,127.20.11.3",
                                               "host-record=live-second" + kRun + ".test,127.20.11.3"});
        ASSERT_EQ(why, "");
    }
};

TEST_F(DnsLiveDnsmasq, TtlZeroAnswerIsKeptForTheFloor)
{
    dns_reply r = ask_dnsmasq("live-zero" + kRun + ".test");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].ttl, 0u) << "dnsmasq's own records come with TTL 0";
    EXPECT_EQ(r.answers[0].value, "127.20.11.1");
    ASSERT_TRUE(poll_until([] { return !answers("live-zero" + kRun + ".test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("live-zero" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.11.1"}));
    clt_dns_cache_test_set_now(1000 + kDnsLiveDefaultTtlFloor - 1);
    EXPECT_TRUE(listed("live-zero" + kRun + ".test", DNS_TYPE_A));
    clt_dns_cache_test_set_now(1000 + kDnsLiveDefaultTtlFloor);
    EXPECT_FALSE(listed("live-zero" + kRun + ".test", DNS_TYPE_A));
}

TEST_F(DnsLiveDnsmasq, AaaaAnswerIsLearntBesideTheIpv4Address)
{
    dns_reply r = ask_dnsmasq("live-six" + kRun + ".test", kTypeAaaa, 1232);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].type, kTypeAaaa);
    ASSERT_TRUE(poll_until([] { return !answers("live-six" + kRun + ".test", DNS_TYPE_AAAA).empty(); }))
        << "the AAAA answer was not learnt";
    EXPECT_EQ(answers("live-six" + kRun + ".test", DNS_TYPE_AAAA), (std::vector<std::string>{"fd20::11:2"}));
    EXPECT_TRUE(listed("live-six" + kRun + ".test", DNS_TYPE_AAAA));
    EXPECT_TRUE(answers("live-six" + kRun + ".test", DNS_TYPE_A).empty()) << "only AAAA was asked for";
    ASSERT_TRUE(ask_dnsmasq("live-six" + kRun + ".test").ok);
    EXPECT_TRUE(poll_until([] { return answers("live-six" + kRun + ".test", DNS_TYPE_A).size() == 1; }));
    EXPECT_EQ(answers("live-six" + kRun + ".test", DNS_TYPE_AAAA).size(), 1u);
}

TEST_F(DnsLiveDnsmasq, NamesAreListedNewestFirst)
{
    /* The module lists the cache when an address is missing, and the name
     * it needs is most likely the one learnt last: it comes first, so that
     * it is stored before the module's table can fill up.  Two names for
     * one address: the older is left out, so that the module, which keeps
     * the name it stores last, names the address as it was asked last. */
    ASSERT_TRUE(ask_dnsmasq("live-zero" + kRun + ".test").ok);
    ASSERT_TRUE(ask_dnsmasq("live-second" + kRun + ".test").ok);
    ASSERT_TRUE(ask_dnsmasq("live-first" + kRun + ".test").ok);
    std::vector<std::string> order;
    ASSERT_TRUE(poll_until([&] {
        order.clear();
        for (const auto &k : listed())
            if (k.second == DNS_TYPE_A && k.first.rfind("live-", 0) == 0 &&
                k.first.find(kRun + ".test") != std::string::npos)
                order.push_back(k.first);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"live-first" + kRun + ".test", "live-zero" + kRun + ".test"}));
    EXPECT_EQ(answers("live-first" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.11.3"}));
    EXPECT_EQ(answers("live-second" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.11.3"}));
}

TEST_F(DnsLiveDnsmasq, ForgedAnswersAreCountedAndNotLearnt)
{
    forger f;
    ASSERT_TRUE(f.ok()) << "no raw socket";
    uint16_t port = local_port(client);
    clt_dns_live_counters before = counters();
    /* As if from dnsmasq, to a port nothing asked from: unsolicited. */
    ASSERT_TRUE(f.send(kDnsmasq, 53, kAsker, port,
                       wire_message(0x5151, true, "live-zero" + kRun + ".test", 1, {{"live-zero" + kRun + ".test", 1, 300, "127.20.12.1"}})));
    ASSERT_TRUE(poll_until([&] { return counters().unsolicited > before.unsolicited; }));

    /* A question waits at our responder, which holds its answer back:
     * forged answers with another id, or to another question, are
     * mismatched.  (The query is seen as it leaves, before sendto
     * returns, so before any forged answer arrives.) */
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    inet_pton(AF_INET, kResponder, &server.sin_addr);
    std::vector<uint8_t> q = dns_query("wait" + kRun + ".test", 0x6161);
    ASSERT_EQ(sendto(client, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server),
              (ssize_t)q.size());
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ASSERT_GT(recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen), 0);
    ASSERT_TRUE(f.send(kResponder, 53, kAsker, port,
                       wire_message(0x6160, true, "wait" + kRun + ".test", 1, {{"wait" + kRun + ".test", 1, 300, "127.20.12.2"}})));
    ASSERT_TRUE(f.send(kResponder, 53, kAsker, port,
                       wire_message(0x6161, true, "other" + kRun + ".test", 1, {{"other" + kRun + ".test", 1, 300, "127.20.12.3"}})));
    EXPECT_TRUE(poll_until([&] { return counters().mismatched >= before.mismatched + 2; }));

    /* The real answer is learnt, the forged addresses never. */
    std::vector<uint8_t> a = wire_message(0x6161, true, "wait" + kRun + ".test", 1, {{"wait" + kRun + ".test", 1, 300, "127.20.12.4"}});
    ASSERT_EQ(sendto(responder, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), flen), (ssize_t)a.size());
    EXPECT_TRUE(poll_until([] { return !answers("wait" + kRun + ".test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("wait" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.12.4"}));
    EXPECT_TRUE(answers("other" + kRun + ".test", DNS_TYPE_A).empty());
    ASSERT_TRUE(ask_dnsmasq("live-zero" + kRun + ".test").ok);
    EXPECT_TRUE(poll_until([] { return !answers("live-zero" + kRun + ".test", DNS_TYPE_A).empty(); }));
    EXPECT_EQ(answers("live-zero" + kRun + ".test", DNS_TYPE_A), (std::vector<std::string>{"127.20.11.1"}));
}

/* ---- the staged agent ------------------------------------------------------ */

/* A TCP connection from `from` to a listener of this process on `to`,
 * open until the object goes. */
struct HeldConnection {
    int listener = -1, out = -1, in = -1;
    uint16_t port = 0;

    bool open(const char *from, const char *to)
    {
        listener = bound_socket(SOCK_STREAM, to, 0);
        if (listener < 0 || listen(listener, 4) != 0)
            return false;
        port = local_port(listener);
        out = bound_socket(SOCK_STREAM, from, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, to, &a.sin_addr);
        if (out < 0 || connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        in = accept(listener, nullptr, nullptr);
        return in >= 0;
    }
    ~HeldConnection()
    {
        for (int fd : {in, out, listener})
            if (fd >= 0)
                close(fd);
    }
};

/* One agent and one dnsmasq for the whole suite: the agent turns capture
 * on five seconds after it starts, so each test starting its own would be
 * slow.  Each test uses names and addresses of its own. */
class DnsmasqAgent : public ::testing::Test {
protected:
    static inline std::unique_ptr<AgentProcess> agent;
    static inline std::unique_ptr<Dnsmasq> dnsmasq;
    static inline std::string setup_problem;
    static inline bool not_root = false;

    /* Records every test of the agent suites may ask for.  The control
     * name has a long TTL, so it is named whatever the floor. */
    static std::vector<std::string> records()
    {
        return {"host-record=zero.test,127.20.1.1",
                "cname=www.chain.test,mid.chain.test",
                "cname=mid.chain.test,end.chain.test",
                "host-record=end.chain.test,127.20.2.1",
                "host-record=multi.test,127.20.3.1",
                "host-record=multi.test,127.20.3.2",
                "host-record=edns.test,127.20.5.1",
                "host-record=six.test,127.20.6.1,fd20::6:1",
                "host-record=control.test,127.20.7.1,300",
                "host-record=real.test,127.20.14.2",
                "host-record=flood.test,127.20.15.1"};
    }

    /* Starts both with the agent's config as shipped, apart from `ini`
     * (relative path, text) when given. */
    static void start_suite(const char *ini = nullptr, const char *text = nullptr)
    {
        setup_problem.clear();
        not_root = geteuid() != 0;
        if (not_root)
            return;
        agent = std::make_unique<AgentProcess>();
        if (ini)
            agent->home().write(ini, text);
        dnsmasq = std::make_unique<Dnsmasq>();
        setup_problem = dnsmasq->start(agent->home(), records());
        if (!setup_problem.empty())
            return;
        if (!agent->start()) {
            setup_problem = "the agent did not start: " + agent->output();
            return;
        }
        /* The module has loaded the DNS client (so its listener runs) before
         * it turns capture on. */
        if (!poll_until([] { return agent->module_log().find("capture source") != std::string::npos; }, 15000))
            setup_problem = "the agent never turned capture on: " + agent->module_log();
    }
    static void SetUpTestSuite() { start_suite(); }
    static void TearDownTestSuite()
    {
        agent.reset();
        dnsmasq.reset();
    }

    void SetUp() override
    {
        if (not_root)
            GTEST_SKIP() << "the live DNS tests need root: dnsmasq binds port 53, the listener a packet socket";
        ASSERT_EQ(setup_problem, "");
    }

    static std::vector<report> reports(const char *spool) { return read_reports(agent->home().path(spool)); }

    /* What to look at when a name is not the one expected. */
    static std::string trace()
    {
        return "\nagent: " + agent->output() + "\nmodule log: " + agent->module_log() +
               "\ndnsmasq: " + agent->home().read("dnsmasq.log");
    }

    static bool find_report(const char *spool, const std::function<bool(const report &)> &match, report *out)
    {
        for (const report &r : reports(spool))
            if (match(r)) {
                if (out)
                    *out = r;
                return true;
            }
        return false;
    }

    /* Connects from `from` to `to`, holds the connection until the module
     * has reported it, and then gives the name of its DNS-query report, or
     * "" when the module found none.  Afterwards, from `control_from`, a
     * connection to control.test, which is always named: its report comes
     * after every report of the first connection, so a missing one is
     * missing for good. */
    static std::string name_of_connection(const char *from, const char *to, const char *control_from)
    {
        std::string name;
        {
            HeldConnection c;
            EXPECT_TRUE(c.open(from, to)) << from << " -> " << to;
            auto outbound = [&](const report &r) {
                return r.event_id == "NETWORK_CONNECTION" && r.src_ip == from && r.dst_ip == to &&
                       r.dst_port == c.port;
            };
            EXPECT_TRUE(poll_until([&] { return find_report(kConnSpool, outbound, nullptr); }, 15000))
                << "no connection report for " << from << " -> " << to << "\n" << agent->module_log();
        }
        EXPECT_EQ(named(control_from, "control.test", "127.20.7.1"), "control.test");
        report r;
        auto dns = [&](const report &x) {
            return x.event_id == "DNS_QUERY" && x.src_ip == from && x.query_results == to;
        };
        if (find_report(kDnsSpool, dns, &r)) {
            EXPECT_EQ(r.process_id, getpid());
            name = r.query_name;
        }
        return name;
    }

    /* Asks for name, connects from `from` to `address` and waits for the
     * DNS-query report of that connection; the reported name, or "" when
     * none came. */
    static std::string named(const char *from, const std::string &name, const char *address)
    {
        dns_reply r = ask_dnsmasq(name);
        EXPECT_TRUE(r.ok) << "dnsmasq did not answer " << name;
        HeldConnection c;
        EXPECT_TRUE(c.open(from, address)) << from << " -> " << address;
        report found;
        auto dns = [&](const report &x) {
            return x.event_id == "DNS_QUERY" && x.src_ip == from && x.query_results == address;
        };
        if (!poll_until([&] { return find_report(kDnsSpool, dns, &found); }, 15000))
            return "";
        return found.query_name;
    }

    /* The DNS listener's figures of the agent, as `clt-netctl capture`
     * shows them. */
    static std::map<std::string, long long> listener_counters()
    {
        std::map<std::string, long long> out;
        std::istringstream in(agent->ctl({"capture"}).output);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(": ");
            if (line.rfind("dns_", 0) == 0 && at != std::string::npos && at + 2 < line.size() &&
                isdigit((unsigned char)line[at + 2]))
                out[line.substr(0, at)] = std::stoll(line.substr(at + 2));
        }
        return out;
    }
    static long long dropped(std::map<std::string, long long> c)
    {
        return c["dns_unsolicited"] + c["dns_mismatched"] + c["dns_malformed"] + c["dns_truncated"] + c["dns_lost"];
    }

    /* The addresses of A records in an answer, and its TTLs. */
    static std::vector<std::string> addresses(const dns_reply &r, std::vector<uint32_t> *ttls = nullptr)
    {
        std::vector<std::string> out;
        for (const dns_rr &rr : r.answers)
            if (rr.type == kTypeA) {
                out.push_back(rr.value);
                if (ttls)
                    ttls->push_back(rr.ttl);
            }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DnsmasqAgent, TtlZeroAnswerNamesTheConnectionThatFollows)
{
    dns_reply r = ask_dnsmasq("zero.test");
    std::vector<uint32_t> ttls;
    ASSERT_EQ(addresses(r, &ttls), (std::vector<std::string>{"127.20.1.1"}));
    EXPECT_EQ(ttls, (std::vector<uint32_t>{0})) << "dnsmasq's default TTL for its own records";
    EXPECT_EQ(name_of_connection("127.20.9.1", "127.20.1.1", "127.20.8.1"), "zero.test") << trace();
}

TEST_F(DnsmasqAgent, CnameChainIsNamedAfterTheQuestion)
{
    dns_reply r = ask_dnsmasq("www.chain.test");
    ASSERT_EQ(r.answers.size(), 3u);
    EXPECT_EQ(r.answers[0].type, 5);
    EXPECT_EQ(r.answers[1].type, 5);
    EXPECT_EQ(addresses(r), (std::vector<std::string>{"127.20.2.1"}));
    /* The listener files the address under the name that was asked for,
     * whatever name c-ares takes for the end of the chain. */
    EXPECT_EQ(name_of_connection("127.20.9.2", "127.20.2.1", "127.20.8.2"), "www.chain.test") << trace();
}

TEST_F(DnsmasqAgent, EveryAddressOfANameIsNamed)
{
    dns_reply r = ask_dnsmasq("multi.test");
    ASSERT_EQ(addresses(r), (std::vector<std::string>{"127.20.3.1", "127.20.3.2"}));
    EXPECT_EQ(name_of_connection("127.20.9.3", "127.20.3.1", "127.20.8.3"), "multi.test") << trace();
    EXPECT_EQ(name_of_connection("127.20.9.4", "127.20.3.2", "127.20.8.4"), "multi.test") << trace();
}

TEST_F(DnsmasqAgent, AnswerWithEdnsIsLearnt)
{
    dns_reply r = ask_dnsmasq("edns.test", kTypeA, 1232);
    EXPECT_TRUE(r.has_opt) << "dnsmasq answers an EDNS query with an OPT record";
    ASSERT_EQ(addresses(r), (std::vector<std::string>{"127.20.5.1"}));
    EXPECT_EQ(name_of_connection("127.20.9.6", "127.20.5.1", "127.20.8.6"), "edns.test") << trace();
}

TEST_F(DnsmasqAgent, AaaaAnswerNamesNoAddress)
{
    /* The name also has an IPv4 address, but only its AAAA record was
     * asked for: the module has no name for the IPv4 address. */
    dns_reply r = ask_dnsmasq("six.test", kTypeAaaa);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].type, kTypeAaaa);
    EXPECT_EQ(name_of_connection("127.20.9.7", "127.20.6.1", "127.20.8.7"), "") << trace();
}

TEST_F(DnsmasqAgent, UnsolicitedForgedAnswerIsNotLearnt)
{
    forger f;
    ASSERT_TRUE(f.ok()) << "no raw socket";
    std::map<std::string, long long> before = listener_counters();
    ASSERT_EQ(before.count("dns_unsolicited"), 1u) << agent->ctl({"capture"}).output;
    /* As if from dnsmasq: a name for an address nothing asked about, and
     * another name for the address real.test has. */
    ASSERT_TRUE(f.send(kDnsmasq, 53, kAsker, 33301,
                       wire_message(0x7101, true, "forged.test", 1, {{"forged.test", 1, 300, "127.20.14.1"}})));
    ASSERT_TRUE(f.send(kDnsmasq, 53, kAsker, 33302,
                       wire_message(0x7102, true, "evil.test", 1, {{"evil.test", 1, 300, "127.20.14.2"}})));
    ASSERT_TRUE(poll_until([&] { return listener_counters()["dns_unsolicited"] >= before["dns_unsolicited"] + 2; }))
        << agent->ctl({"capture"}).output;
    EXPECT_EQ(name_of_connection("127.20.9.21", "127.20.14.1", "127.20.8.21"), "") << trace();
    EXPECT_EQ(named("127.20.9.22", "real.test", "127.20.14.2"), "real.test") << trace();
}

TEST_F(DnsmasqAgent, RealAnswerIsNamedAfterAFloodOfForgedAndMalformedAnswers)
{
    forger f;
    ASSERT_TRUE(f.ok()) << "no raw socket";
    std::map<std::string, long long> before = listener_counters();
    const int flood = 100000;
    /* Built first, so that the flood itself is only sending (a build
     * under the sanitizers takes seconds). */
    std::vector<std::vector<uint8_t>> packets;
    packets.reserve(flood);
    for (int i = 0; i < flood; i++) {
        std::string name = "f" + std::to_string(i) + kRun + ".test";
        std::string address = "127.21." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        std::vector<uint8_t> dns;
        switch (i % 4) {
        case 0: /* a name for a new address */
            dns = wire_message(uint16_t(i), true, name, 1, {{name, 1, 300, address}});
            break;
        case 1: /* another name for flood.test's address */
            dns = wire_message(uint16_t(i), true, name, 1, {{name, 1, 300, "127.20.15.1"}});
            break;
        case 2: /* a header and nothing else */
            dns = {uint8_t(i >> 8), uint8_t(i), 0x81, 0x80, 0, 1};
            break;
        default: /* truncated */
            dns = wire_message(uint16_t(i), true, name, 1, {}, true);
        }
        packets.push_back(wire_datagram(kDnsmasq, 53, kAsker, uint16_t(1024 + i % 60000), dns));
    }
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; i++) {
        f.send(kAsker, packets[size_t(i)]);
        if (i % 1000 == 999)
            usleep(2000); /* a flood, not a single burst the kernel must drop */
    }
    ASSERT_TRUE(poll_until([&] { return dropped(listener_counters()) >= dropped(before) + flood; }, 60000))
        << agent->ctl({"capture"}).output;
    std::map<std::string, long long> after = listener_counters();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    printf("flood of %d: unsolicited %lld, malformed %lld, lost %lld, learnt %lld, in %lld ms\n", flood,
           after["dns_unsolicited"] - before["dns_unsolicited"], after["dns_malformed"] - before["dns_malformed"],
           after["dns_lost"] - before["dns_lost"], after["dns_learnt"] - before["dns_learnt"],
           (long long)took.count());
    /* (dns_learnt may move: the agent also learns the real answers other
     * programs of this host get meanwhile.  What was forged is checked by
     * its names: the flooded address has none, the real one its own.) */
    EXPECT_EQ(named("127.20.9.23", "flood.test", "127.20.15.1"), "flood.test") << trace();
    EXPECT_EQ(name_of_connection("127.20.9.24", "127.21.0.4", "127.20.8.24"), "") << trace();
}

/* ttl_floor = 0: records are kept only as long as their TTL allows. */
class DnsmasqAgentWithoutFloor : public DnsmasqAgent {
protected:
    static void SetUpTestSuite() { start_suite("config/dns_client.ini", "[dns_client]\nlive = 1\nttl_floor = 0\n"); }
};

TEST_F(DnsmasqAgentWithoutFloor, TtlZeroAnswerIsForgotten)
{
    EXPECT_EQ(addresses(ask_dnsmasq("zero.test")), (std::vector<std::string>{"127.20.1.1"}));
    EXPECT_EQ(name_of_connection("127.20.9.11", "127.20.1.1", "127.20.8.11"), "") << trace();
}

} // namespace
