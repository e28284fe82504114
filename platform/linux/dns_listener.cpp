/*
 * dns_listener.cpp - learns names from the DNS answers this host receives
 * to the queries it sends (see dns_listener.h).
 *
 * An AF_PACKET socket with a kernel filter hands us every UDP datagram to
 * or from port 53, IPv4 (not a fragment) or IPv6 (UDP the first next
 * header), whichever way it goes (so it listens to every protocol and lets
 * the filter choose; dns_datagram.h reads them); on loopback each packet
 * is seen twice, once outgoing and once incoming.  A query
 * this host sends (outgoing, to port 53) is remembered (dns_queries.h); an
 * answer it receives (incoming, from port 53) is taken only when it
 * answers a remembered query, as a resolver guards itself against forged
 * and stray answers.  Everything else that claims to be an answer is
 * dropped and counted: malformed, truncated (TC bit), unsolicited (no query
 * waits on its addresses and ports), mismatched (queries wait there, but
 * none with its id and question).  An answer nobody asked for costs one
 * hash lookup; its records are never parsed.
 *
 * What goes into the cache, for an answer to an A or AAAA question (c-ares
 * expands its names; the records are walked here, as ares_parse_a_reply
 * would refuse a name in UTF-8):
 *   - every address as an A or AAAA record of the question name, the way
 *     a resolver cache answers that question;
 *   - the CNAME records of the chain from the question name, at most
 *     kDnsCacheMaxCnameHops links.
 * Names are written as dns_names.h says: as the answer carries them, UTF-8
 * included, with unsafe bytes escaped.
 * Every address gets the smallest TTL along its chain, and the CNAME
 * records the smallest of those, so nothing stays longer than any record
 * allowed;
 * but never less than the ttl_floor of config/dns_client.ini.  The floor is
 * there for the module, not for resolving: local resolvers, load balancers
 * and service discovery answer with TTL 0 or a few seconds, and the
 * connection that follows such a lookup, the very one the module names,
 * reaches the module's cache listing after the TTL has run out.
 * Answers to other questions, and answers without addresses (NXDOMAIN,
 * ...), add nothing.
 *
 * The cache bounds what is kept (kDnsCacheMaxLiveRecords, the oldest give
 * way) and what one listing holds (dns_cache_internal.h).
 *
 * The socket is read by the listener thread and, through
 * clt_dns_live_take_queued, by whoever lists the cache, one at a time
 * under g_read_lock: an answer that arrived before a listing is in it even
 * when the thread has not woken yet, and packets are handled in the order
 * they arrived, each query before its answer.
 */
#include "platform/linux/dns_listener.h"

#include <arpa/inet.h>
#include <ares.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/config_keys.h"
#include "platform/dns_cache_internal.h"
#include "platform/home.h"
#include "platform/linux/dns_datagram.h"
#include "platform/linux/dns_names.h"
#include "platform/linux/dns_queries.h"
#include "platform/win32.h"

namespace {

constexpr int kPollMs = 200;           /* how soon a stop is noticed */
constexpr uint16_t kDnsPort = 53;
constexpr const char *kIniPath = "/../config/dns_client.ini"; /* after "@" */

/* ---- file-level state: counters (any thread reads them), the thread ---- */

struct counters {
    std::atomic<uint64_t> running{0}, answers{0}, records{0}, malformed{0}, truncated{0}, refused{0};
    std::atomic<uint64_t> queries{0}, unsolicited{0}, mismatched{0}, lost{0};
};
counters g_counters;

/* The listener thread and its stop flag; started under g_start_lock, once
 * per load of the library, stopped by the library's unload. */
std::mutex g_start_lock;
bool g_started = false;
std::thread g_thread;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_hold{false}; /* tests: the thread leaves the socket alone; set under g_read_lock */

/* Set once by the start, before the thread runs; read by whoever handles
 * a packet. */
std::atomic<uint32_t> g_ttl_floor{kDnsLiveDefaultTtlFloor};

/* The packet socket (-1 when the listener does not run) and the frame it
 * is read into: read only under g_read_lock; closed by the thread as it
 * ends.  The queries of dns_queries.h and the test clock are under it too. */
std::mutex g_read_lock;
int g_fd = -1;
std::vector<uint8_t> g_frame;
int64_t g_test_clock_ms = -1;

int64_t now_ms()
{
    if (g_test_clock_ms >= 0)
        return g_test_clock_ms;
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void bump(std::atomic<uint64_t> &c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

/* ---- configuration ------------------------------------------------------ */

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void set_problem(clt_dns_client_config *c, const std::string &text)
{
    if (!c->problem[0])
        snprintf(c->problem, sizeof c->problem, "%s", text.c_str());
}

/* The whole file, read without waiting on what is not a regular file
 * (opening a FIFO would block until a writer came); 0, 1 when it does not
 * exist, -1 (with the reason in *c) otherwise. */
int read_small_file(const char *path, std::string &text, clt_dns_client_config *c)
{
    const std::string defaults = "; the defaults are used";
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 1;
        set_problem(c, std::string(path) + ": " + strerror(errno) + defaults);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        set_problem(c, std::string(path) + " is not a regular file" + defaults);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        set_problem(c, std::string(path) + ": " + strerror(errno) + defaults);
        return -1;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { /* replaced since the stat */
        close(fd);
        set_problem(c, std::string(path) + " is not a regular file" + defaults);
        return -1;
    }
    /* One byte more than the bound tells a file that is too large. */
    text.assign(kDnsClientIniMaxBytes + 1, '\0');
    size_t have = 0;
    for (;;) {
        ssize_t got = read(fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            set_problem(c, std::string(path) + ": " + strerror(errno) + defaults);
            close(fd);
            return -1;
        }
        have += size_t(got);
        if (got == 0 || have == text.size())
            break;
    }
    close(fd);
    if (have > kDnsClientIniMaxBytes) {
        set_problem(c, std::string(path) + " is larger than " + std::to_string(kDnsClientIniMaxBytes) + " bytes" +
                           defaults);
        return -1;
    }
    text.resize(have);
    return 0;
}

/* The [dns_client] settings of the file's text (empty: none) by the table
 * of keys; the last of a repeated key counts, as in every file. */
void parse_config(const std::string &text, clt_dns_client_config *c)
{
    std::string section;
    std::optional<std::string> live, floor;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = trim(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = trim(line.substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        if (section != "dns_client" || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "live")
            live = value;
        else if (key == "ttl_floor")
            floor = value;
    }
    /* Any value but 0 means on: the default, 1, is used for any other. */
    c->live = key_read(config_key_of("dns_client.ini", "dns_client", "live"), live ? live->c_str() : nullptr).number;
    const config_key &k = config_key_of("dns_client.ini", "dns_client", "ttl_floor");
    const char *written = floor ? floor->c_str() : nullptr;
    key_reading r = key_read(k, written);
    c->ttl_floor = uint32_t(r.number);
    if (!r.taken && !key_missing(k, written))
        set_problem(c, "ttl_floor = " + floor->substr(0, 40) + " is not a number of seconds from " +
                           std::to_string(k.min) + " to " + std::to_string(k.max) + "; " + r.text + " is used");
}

/* config/dns_client.ini of the agent directory; its problems go to stderr. */
clt_dns_client_config agent_config()
{
    clt_dns_client_config c;
    char home[4096];
    std::string path;
    if (clt_agent_home(home, sizeof home) == 0)
        path = std::string(home) + kIniPath;
    clt_dns_client_read_config(path.empty() ? nullptr : path.c_str(), &c);
    if (c.problem[0])
        fprintf(stderr, "dns_client: %s\n", c.problem);
    return c;
}

/* ---- one packet ---------------------------------------------------------- */


void add_record(const std::string &name, uint16_t type, const char *value, uint32_t ttl, uint64_t &added)
{
    if (clt_dns_cache_add(name.c_str(), type, value, ttl) == 0)
        added++;
    else
        bump(g_counters.refused);
}

/* What an answer to an A or AAAA question gives: the addresses of the
 * chain's end with the smallest TTL along the way to each, and the CNAME
 * links from the question name, in order. */
struct answer_records {
    std::vector<std::string> text;
    std::vector<uint32_t> ttl;
    std::vector<std::pair<std::string, std::string>> cnames;
};

/* One record of the answer section, names as c-ares expands them. */
struct wire_record {
    std::string owner, target; /* target: CNAME only */
    uint16_t type = 0;
    uint32_t ttl = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

/* A name at P, expanded by c-ares (compression followed safely); false
 * when it is broken.  Not ares_parse_a_reply: that one refuses every name
 * with a byte outside [A-Za-z0-9-._], UTF-8 included. */
bool expand_name(const uint8_t *p, const uint8_t *dns, size_t len, std::string &out, size_t &used)
{
    char *name = nullptr;
    long n = 0;
    if (ares_expand_name(p, dns, int(len), &name, &n) != ARES_SUCCESS)
        return false;
    out = name;
    ares_free_string(name);
    used = size_t(n);
    return true;
}

bool read_records(const uint8_t *dns, size_t len, size_t qlen, std::vector<wire_record> &out)
{
    size_t at = 12 + qlen;
    for (uint16_t i = 0, n = dns_be16(dns + 6); i < n; i++) {
        wire_record r;
        size_t used = 0;
        if (at >= len || !expand_name(dns + at, dns, len, r.owner, used) || at + used + 10 > len)
            return false;
        at += used;
        r.type = dns_be16(dns + at);
        uint16_t cls = dns_be16(dns + at + 2);
        r.ttl = uint32_t(dns_be16(dns + at + 4)) << 16 | dns_be16(dns + at + 6);
        r.ttl = r.ttl > 0x7FFFFFFFu ? 0 : r.ttl; /* RFC 2181: a TTL with the top bit set is 0 */
        r.size = dns_be16(dns + at + 8);
        at += 10;
        if (at + r.size > len)
            return false;
        r.data = dns + at;
        if (r.type == DNS_TYPE_CNAME && (!expand_name(r.data, dns, len, r.target, used) || used > r.size))
            return false;
        at += r.size;
        if (cls == 1 && out.size() < size_t(4 * kDnsLiveMaxAddrs))
            out.push_back(std::move(r));
    }
    return true;
}

bool parse_addresses(const uint8_t *dns, size_t len, size_t qlen, uint16_t type, answer_records &out)
{
    std::string current;
    size_t used = 0;
    std::vector<wire_record> records;
    if (!expand_name(dns + 12, dns, len, current, used) || !read_records(dns, len, qlen, records))
        return false;
    uint32_t chain_ttl = UINT32_MAX;
    for (int hop = 0; hop < kDnsCacheMaxCnameHops; hop++) {
        auto link = std::find_if(records.begin(), records.end(), [&](const wire_record &r) {
            return r.type == DNS_TYPE_CNAME && strcasecmp(r.owner.c_str(), current.c_str()) == 0;
        });
        if (link == records.end())
            break;
        out.cnames.emplace_back(dns_text_of_cares_name(link->owner.c_str()),
                                dns_text_of_cares_name(link->target.c_str()));
        chain_ttl = std::min(chain_ttl, link->ttl);
        current = link->target;
    }
    size_t size = type == DNS_TYPE_A ? 4 : 16;
    for (const wire_record &r : records) {
        if (r.type != type || r.size != size || strcasecmp(r.owner.c_str(), current.c_str()) != 0 ||
            out.text.size() >= size_t(kDnsLiveMaxAddrs))
            continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(type == DNS_TYPE_A ? AF_INET : AF_INET6, r.data, text, sizeof text);
        out.text.push_back(text);
        out.ttl.push_back(std::min(chain_ttl, r.ttl));
    }
    return true;
}

/* Adds the records of an answer to this host's question; see the head of
 * the file. */
int learn_answer(const uint8_t *dns, size_t len, const uint8_t *question, size_t qlen)
{
    if (dns[2] & 0x02) {
        bump(g_counters.truncated);
        return -1;
    }
    uint16_t type = dns_question_type(question, qlen);
    answer_records found;
    if ((type == DNS_TYPE_A || type == DNS_TYPE_AAAA) && !parse_addresses(dns, len, qlen, type, found)) {
        bump(g_counters.malformed);
        return -1;
    }
    bump(g_counters.answers);
    std::string qname = dns_question_text(question, qlen);
    if (found.text.empty() || qname.empty())
        return 0;
    uint64_t added = 0;
    uint32_t ttl = 0, floor = g_ttl_floor.load(std::memory_order_relaxed);
    for (size_t i = 0; i < found.text.size(); i++) {
        uint32_t t = std::max(found.ttl[i], floor);
        ttl = i == 0 || t < ttl ? t : ttl;
        add_record(qname, type, found.text[i].c_str(), t, added);
    }
    for (const auto &link : found.cnames)
        add_record(link.first, DNS_TYPE_CNAME, link.second.c_str(), ttl, added);
    bump(g_counters.records, added);
    return added ? 1 : 0;
}

/* A DNS message of a datagram, whichever way it went; see the head of the
 * file. */
int handle_message(const dns_datagram &d, bool outgoing)
{
    if (outgoing != d.to_server)
        return 0; /* an answer this host sends, or a query it receives */
    if (d.len < 12) {
        if (outgoing)
            return 0;
        bump(g_counters.malformed);
        return -1;
    }
    bool answer = d.dns[2] & 0x80;
    if (answer == outgoing)
        return 0;
    uint16_t id = dns_be16(d.dns);
    size_t qlen = dns_question_length(d.dns, d.len);
    const uint8_t *question = d.dns + 12;
    if (outgoing) {
        if (qlen) {
            bump(g_counters.queries);
            dns_query_sent(d.flow, id, question, qlen, now_ms());
        }
        return 0;
    }
    if (!qlen) {
        bump(g_counters.malformed);
        return -1;
    }
    switch (dns_query_answered(d.flow, id, question, qlen, now_ms())) {
    case dns_match::unsolicited:
        bump(g_counters.unsolicited);
        return -1;
    case dns_match::mismatched:
        bump(g_counters.mismatched);
        return -1;
    case dns_match::answered:
        break;
    }
    return learn_answer(d.dns, d.len, question, qlen);
}

/* ---- the thread ---------------------------------------------------------- */

/* Keeps UDP datagrams from or to port 53: IPv4 ones that are not
 * fragments, IPv6 ones whose first next header is UDP.  The offsets are
 * those of a cooked (SOCK_DGRAM) packet socket, which starts at the IP
 * header.  The socket takes every protocol (only such a socket sees what
 * this host sends), so the filter checks the frame's protocol first. */
int attach_filter(int fd)
{
    enum { kAccept = 21, kReject = 22 };
    /* A jump from instruction AT to instruction TO. */
    auto to = [](int at, int target) { return uint8_t(target - at - 1); };
    static sock_filter code[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, to(1, 14)),
        /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), /* version/ihl */
        /* 3 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, to(4, kReject)),
        /* 5 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, to(6, kReject)),
        /* 7 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, to(8, kReject), 0), /* a fragment */
        /* 9 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), /* X = ihl * 4 */
        /* 10 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0), /* UDP source port */
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, to(11, kAccept), 0),
        /* 12 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2), /* UDP destination port */
        /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, to(13, kAccept), to(13, kReject)),
        /* 14 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, to(14, kReject)),
        /* 15 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6), /* next header */
        /* 16 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, to(16, kReject)),
        /* 17 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),
        /* 18 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, to(18, kAccept), 0),
        /* 19 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),
        /* 20 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, to(20, kAccept), to(20, kReject)),
        /* 21 */ BPF_STMT(BPF_RET | BPF_K, uint32_t(kDnsLiveFrameBytes)),
        /* 22 */ BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog prog{uint16_t(sizeof code / sizeof code[0]), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

int open_socket()
{
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        fprintf(stderr, "dns_client: DNS answers are not watched, the cache file alone is served (%s%s)\n",
                strerror(errno), errno == EPERM || errno == EACCES ? ": CAP_NET_RAW is needed" : "");
        return -1;
    }
    /* As root the system's limit does not apply; otherwise what it allows. */
    int bytes = kDnsLiveSocketBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (attach_filter(fd) != 0) {
        fprintf(stderr, "dns_client: DNS answers are not watched: the packet filter was refused (%s)\n",
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

/* Adds what the kernel dropped since the last look (reading the figures
 * resets them). */
void count_kernel_drops()
{
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (g_fd >= 0 && getsockopt(g_fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0)
        bump(g_counters.lost, st.tp_drops);
}

/* Handles what is queued on the socket, up to kDnsLiveMaxBatch packets.
 * Caller holds g_read_lock. */
void take_queued_locked()
{
    count_kernel_drops();
    for (int i = 0; i < kDnsLiveMaxBatch && g_fd >= 0; i++) {
        sockaddr_ll from{};
        socklen_t flen = sizeof from;
        ssize_t got = recvfrom(g_fd, g_frame.data(), g_frame.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &flen);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return; /* nothing more queued (or a fault poll will report) */
        if (got > 0)
            clt_dns_live_handle_packet(g_frame.data(), size_t(got), from.sll_pkttype == PACKET_OUTGOING);
    }
}

void listen_loop(int fd)
{
    while (!g_stop.load(std::memory_order_acquire)) {
        if (g_hold.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, kPollMs);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "dns_client: watching DNS answers stopped: %s\n", strerror(errno));
            return;
        }
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> g(g_read_lock);
        if (!g_hold.load(std::memory_order_relaxed))
            take_queued_locked();
    }
}

void listener_thread(int fd)
{
    g_counters.running.store(1);
    listen_loop(fd);
    std::lock_guard<std::mutex> g(g_read_lock);
    g_counters.running.store(0);
    g_fd = -1;
    close(fd);
}

/* Starts the listener when the library is loaded and stops it when the
 * library is unloaded (or the process ends).  Defined after every piece of
 * state above, so that in this file's order of construction they exist
 * before the thread starts and outlive its join. */
struct listener_life {
    listener_life() { clt_dns_live_start(); }
    ~listener_life()
    {
        std::lock_guard<std::mutex> g(g_start_lock);
        g_stop.store(true, std::memory_order_release);
        if (g_thread.joinable())
            g_thread.join();
    }
} g_listener_life;

} // namespace

int clt_dns_live_handle_packet(const uint8_t *packet, size_t size, bool outgoing)
{
    dns_datagram d;
    int version = size ? packet[0] >> 4 : 0;
    int rc = version == 6 ? dns_read_ipv6(packet, size, &d) : dns_read_ipv4(packet, size, &d);
    if (rc < 0 && !outgoing)
        bump(g_counters.malformed);
    if (rc <= 0)
        return outgoing ? 0 : rc;
    return handle_message(d, outgoing);
}

void clt_dns_live_start(void)
{
    std::lock_guard<std::mutex> g(g_start_lock);
    if (g_started)
        return;
    g_started = true;
    clt_dns_client_config c = agent_config();
    g_ttl_floor.store(c.ttl_floor, std::memory_order_relaxed);
    if (!c.live)
        return;
    int fd = open_socket();
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> r(g_read_lock);
        g_frame.resize(kDnsLiveFrameBytes);
        g_fd = fd;
    }
    try {
        g_thread = std::thread(listener_thread, fd);
    } catch (const std::system_error &e) {
        fprintf(stderr, "dns_client: DNS answers are not watched: %s\n", e.what());
        std::lock_guard<std::mutex> r(g_read_lock);
        g_fd = -1;
        close(fd);
    }
}

void clt_dns_live_take_queued(void)
{
    std::lock_guard<std::mutex> g(g_read_lock);
    take_queued_locked();
}

extern "C" __attribute__((visibility("default"))) int clt_dns_client_read_config(const char *path,
                                                                                  clt_dns_client_config *out)
{
    if (!out)
        return -1;
    *out = clt_dns_client_config{};
    std::string text;
    int rc = path ? read_small_file(path, text, out) : 1;
    parse_config(rc == 0 ? text : std::string(), out);
    return rc;
}

/* Under the read lock, so that once it returns the thread reads nothing
 * more, not even a packet it was about to read. */
extern "C" __attribute__((visibility("default"))) void clt_dns_live_test_hold(int hold)
{
    std::lock_guard<std::mutex> g(g_read_lock);
    g_hold.store(hold != 0, std::memory_order_release);
}

extern "C" __attribute__((visibility("default"))) int clt_dns_live_test_packet(const uint8_t *packet, size_t size,
                                                                                int outgoing)
{
    std::lock_guard<std::mutex> g(g_read_lock);
    return clt_dns_live_handle_packet(packet, size, outgoing != 0);
}

extern "C" __attribute__((visibility("default"))) void clt_dns_live_test_set_clock_ms(int64_t ms)
{
    std::lock_guard<std::mutex> g(g_read_lock);
    g_test_clock_ms = ms;
}

extern "C" __attribute__((visibility("default"))) void clt_dns_live_stats(clt_dns_live_counters *out)
{
    if (!out)
        return;
    out->running = g_counters.running.load();
    out->answers = g_counters.answers.load();
    out->records = g_counters.records.load();
    out->malformed = g_counters.malformed.load();
    out->truncated = g_counters.truncated.load();
    out->refused = g_counters.refused.load();
    out->queries = g_counters.queries.load();
    out->unsolicited = g_counters.unsolicited.load();
    out->mismatched = g_counters.mismatched.load();
    out->lost = g_counters.lost.load();
}
