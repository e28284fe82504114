/*
 * etw_netlink.cpp - the "netlink" capture source: for hosts where no eBPF
 * program may be loaded.
 *
 * Every poll period it dumps the kernel's TCP socket tables (IPv4 and IPv6)
 * through NETLINK_SOCK_DIAG and reports what appeared since the previous
 * poll:
 *   - a socket newly in LISTEN: a listen event;
 *   - a socket newly in a connected state: a connection, accepted
 *     (direction 1) when its local port is a listening port of the same
 *     address or of the wildcard address, outbound (direction 0) otherwise.
 * The first poll reports the tables as they stand, so that whoever
 * registers learns of the listeners and connections that already exist.
 * An IPv6 socket carrying IPv4 (::ffff:a.b.c.d) is reported as that IPv4,
 * a dual-stack listener on :: (IPV6_V6ONLY off) as listening on 0.0.0.0;
 * pure IPv6 sockets are delivered with their IPv6 addresses (deliver6).  Only the
 * network namespace of this process is seen.
 *
 * What a poll cannot see: a connection that opens and closes between two
 * polls, a connect that fails (it never reaches a connected state), and
 * sockets whose process has already closed them.  An accepted connection
 * whose listener closed before the poll looks outbound.  Sockets are told
 * apart by their inode, so a socket in TIME_WAIT (inode 0) is never
 * reported.
 *
 * The process of a socket is the one holding its inode among /proc/PID/fd,
 * found by etw_owners.cpp, which looks at the likely processes first; a
 * socket whose inode no process holds any more is reported with pid 0.
 *
 * Owned by the capture thread that runs the source.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/modules/etw/etw_owners.h"
#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase.h"

namespace {

/* One row of the socket tables, IPv4 as the record carries it, pure IPv6
 * with its addresses beside. */
struct diag_socket {
    uint8_t state = 0;
    bool ipv6 = false;             /* pure IPv6: delivered as an etw_record6 */
    uint32_t laddr = 0, raddr = 0; /* IPv4, network byte order; for ipv6 a fold of the local address */
    uint8_t laddr6[16] = {}, raddr6[16] = {}; /* ipv6 only */
    uint16_t lport = 0, rport = 0; /* network byte order */
    uint32_t inode = 0;
};

/* The states in which a socket counts as connected. */
bool connected_state(uint8_t s)
{
    return s == TCP_ESTABLISHED || s == TCP_CLOSE_WAIT || s == TCP_FIN_WAIT1 || s == TCP_FIN_WAIT2 ||
           s == TCP_CLOSING || s == TCP_LAST_ACK;
}

} // namespace

/* Owned by the capture thread that runs the source. */
struct netlink_source {
    int fd = -1;
    uint32_t poll_ms = 200;
    uint32_t seq = 0;
    /* Inodes reported so far that were still in the table at the last
     * poll, with the number of the last poll that saw them (a socket never
     * goes from listening to connected). */
    std::unordered_map<uint32_t, uint32_t> seen;
    uint32_t polls = 0;
    /* The last poll's table, kept for its buffer. */
    std::vector<diag_socket> table;
    owner_cache *owners = nullptr;
    bool truncated_logged = false;
};

namespace {

constexpr uint32_t kListenStates = 1u << TCP_LISTEN;
constexpr uint32_t kConnectedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_FIN_WAIT1) |
                                      (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK);

int send_dump_request(netlink_source &src, uint8_t family, uint32_t states)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = ++src.seq;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n = sendto(src.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
        if (n == (ssize_t)sizeof msg)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

bool v4_mapped(const uint32_t a[4]) { return a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff); }
bool v6_any(const uint32_t a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

/* Whether an IPv6 socket has IPV6_V6ONLY set, from its attributes. */
bool v6_only(const nlmsghdr *h)
{
    const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
    int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof *m);
    for (const rtattr *a = reinterpret_cast<const rtattr *>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len))
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
            return *static_cast<const uint8_t *>(RTA_DATA(a)) != 0;
    return false;
}

/* One message of an IPv6 dump as the record sees it: IPv4 where the
 * socket carries IPv4. */
void from_ipv6(const nlmsghdr *h, const inet_diag_msg *m, diag_socket &s)
{
    const uint32_t *local = m->id.idiag_src, *peer = m->id.idiag_dst;
    if (s.state == TCP_LISTEN) {
        if (v4_mapped(local)) {
            s.laddr = local[3];
            return;
        }
        if (v6_any(local) && !v6_only(h))
            return; /* dual-stack: 0.0.0.0 */
    } else if (v4_mapped(peer)) {
        s.laddr = v4_mapped(local) ? local[3] : 0;
        s.raddr = peer[3];
        return;
    }
    s.ipv6 = true;
    s.laddr = local[0] ^ local[1] ^ local[2] ^ local[3];
    memcpy(s.laddr6, local, sizeof s.laddr6);
    if (s.state != TCP_LISTEN)
        memcpy(s.raddr6, peer, sizeof s.raddr6);
}

/* Reads the answer to the last request into out; -1 on an error.  At most
 * `room` sockets are kept. */
int read_dump(netlink_source &src, std::vector<diag_socket> &out, size_t room)
{
    alignas(nlmsghdr) char buf[65536];
    size_t limit = out.size() + room;
    for (;;) {
        ssize_t n = recv(src.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        size_t len = (size_t)n;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != src.seq)
                continue; /* the tail of an answer we gave up on */
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6)
                continue;
            if (out.size() >= limit) {
                if (!src.truncated_logged)
                    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                                 "etw: netlink: more than %u TCP sockets, the rest are not reported",
                                 (unsigned)kNetlinkMaxSockets);
                src.truncated_logged = true;
                continue;
            }
            diag_socket s;
            s.state = m->idiag_state;
            s.lport = m->id.idiag_sport;
            s.rport = m->id.idiag_dport;
            s.inode = m->idiag_inode;
            if (m->idiag_family == AF_INET6) {
                from_ipv6(h, m, s);
            } else {
                s.laddr = m->id.idiag_src[0];
                s.raddr = m->id.idiag_dst[0];
            }
            out.push_back(s);
        }
    }
}

/* Whether this network namespace has an IPv6 TCP socket at all.  Each
 * dump walks the whole connection hash table, whatever family it asks
 * for, so a host without IPv6 sockets is spared half the walking.  When
 * the count cannot be read, the answer is yes. */
bool any_ipv6_tcp()
{
    /* This thread's namespace (that of the sock_diag socket, which its
     * creator's thread made), not the process's. */
    FILE *f = fopen("/proc/thread-self/net/sockstat6", "re");
    if (!f)
        return true;
    char line[128];
    unsigned long inuse = 1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "TCP6: inuse %lu", &inuse) == 1)
            break;
    fclose(f);
    return inuse != 0;
}

/* A dump is no snapshot: the kernel walks the table, resuming at each read.
 * Connections are read first and listeners after them, so that the
 * listener of every accepted connection in the table is in the table too
 * (it existed before the connection did), unless it was closed in
 * between. */
int read_tables(netlink_source &src, std::vector<diag_socket> &table)
{
    const uint8_t both[] = {AF_INET, AF_INET6};
    const bool ipv6 = any_ipv6_tcp();
    for (uint32_t states : {kConnectedStates, kListenStates})
        for (uint8_t family : both) {
            if (family == AF_INET6 && !ipv6)
                continue;
            size_t room = kNetlinkMaxSockets > table.size() ? kNetlinkMaxSockets - table.size() : 0;
            if (send_dump_request(src, family, states) != 0 || read_dump(src, table, room) != 0)
                return -1;
        }
    return 0;
}

/* ---- one poll ------------------------------------------------------------ */

/* Listening (address, port) pairs, to tell accepted connections apart. */
struct listen_ports {
    std::unordered_set<uint64_t> pairs;
    static uint64_t key(const diag_socket &s, uint32_t addr)
    {
        return (uint64_t)s.ipv6 << 48 | (uint64_t)addr << 16 | s.lport;
    }
    void add(const diag_socket &s) { pairs.insert(key(s, s.laddr)); }
    bool accepted(const diag_socket &s) const { return pairs.count(key(s, s.laddr)) || pairs.count(key(s, 0)); }
};

etw_record listen_record(const diag_socket &s, uint32_t pid)
{
    etw_record r{};
    r.direction = 0; /* TCP */
    r.pid = pid;
    r.saddr = s.laddr;
    r.sport = s.lport;
    return r;
}

etw_record conn_record(const diag_socket &s, uint32_t pid, uint64_t start_ticks, bool accepted)
{
    etw_record r{};
    r.direction = accepted ? 1 : 0;
    r.pid = pid;
    if (pid && start_ticks)
        carry_set_start(r.carry, start_ticks | kCarryTicks);
    r.saddr = s.laddr;
    r.sport = s.lport;
    r.daddr = s.raddr;
    r.dport = s.rport;
    r.connect_status = 0; /* only established connections are seen */
    return r;
}

uint64_t thread_cpu_us()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* Delivers the poll's new sockets; false when the run ends. */
bool deliver_fresh(netlink_source &src, const capture_sink &sink, const std::vector<const diag_socket *> &fresh,
                   const listen_ports &ports)
{
    for (const diag_socket *s : fresh) {
        bool listening = s->state == TCP_LISTEN;
        bool accepted = !listening && ports.accepted(*s);
        uint32_t pid = owners_of(src.owners, s->inode);
        etw_record r = listening ? listen_record(*s, pid)
                                 : conn_record(*s, pid, owners_start(src.owners, pid), accepted);
        if (s->ipv6) {
            if (!sink.deliver6(sink.ctx, listening ? ETW_EVENT_LISTEN : ETW_EVENT_NETWORK, record6_of(r, s->laddr6, s->raddr6)))
                return false;
            continue;
        }
        if (!sink.deliver(sink.ctx, listening ? ETW_EVENT_LISTEN : ETW_EVENT_NETWORK, &r, sizeof r))
            return false;
    }
    return true;
}

bool tracked(const diag_socket &s) { return s.inode && (s.state == TCP_LISTEN || connected_state(s.state)); }

/* One poll: reads the tables and reports what is new.  -1 when a table
 * could not be read, 1 when the run ended while delivering.  A poll
 * handles every socket of the host, so its own work must stay small beside
 * the dump: one lookup per socket in the map of those seen, stamped with
 * the poll's number, and one pass over the map for those gone. */
int poll_once(netlink_source &src, const capture_sink &sink)
{
    auto started = std::chrono::steady_clock::now();
    uint64_t cpu_started = thread_cpu_us();
    std::vector<diag_socket> &table = src.table;
    table.clear();
    if (read_tables(src, table) != 0)
        return -1;
    uint64_t cpu_tables = thread_cpu_us() - cpu_started;

    uint32_t poll = ++src.polls;
    listen_ports ports;
    std::vector<const diag_socket *> fresh;
    std::vector<uint32_t> wanted;
    for (const diag_socket &s : table) {
        if (s.state == TCP_LISTEN)
            ports.add(s);
        if (!tracked(s))
            continue;
        auto [at, added] = src.seen.try_emplace(s.inode, poll);
        if (!added) {
            at->second = poll;
            continue;
        }
        fresh.push_back(&s);
        wanted.push_back(s.inode);
    }
    std::vector<uint32_t> live;
    for (auto at = src.seen.begin(); at != src.seen.end();) {
        if (at->second == poll) {
            if (!fresh.empty())
                live.push_back(at->first);
            ++at;
            continue;
        }
        owners_closed(src.owners, at->first);
        at = src.seen.erase(at);
    }
    if (fresh.empty())
        return 0;
    std::sort(live.begin(), live.end());

    owner_search search = owners_find(src.owners, wanted, live);
    /* What a poll costs (the tables, then finding the new sockets'
     * processes), before any callback runs. */
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    error_output(LOG_DEBUG, __FILE_NAME__, __LINE__,
                 "etw: netlink: poll of %u sockets found %u new in %I64u us, %I64u us of CPU "
                 "(tables %I64u us; owners from %s, %u processes walked%s)",
                 (unsigned)table.size(), (unsigned)fresh.size(), (unsigned long long)took.count(),
                 (unsigned long long)(thread_cpu_us() - cpu_started), (unsigned long long)cpu_tables,
                 owner_stage_name(search.stage), search.walked, search.listed ? ", /proc listed" : "");
    return deliver_fresh(src, sink, fresh, ports) ? 0 : 1;
}

} // namespace

netlink_source *netlink_open(uint32_t poll_ms, std::string &why)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        why = std::string("netlink socket: ") + strerror(errno);
        return nullptr;
    }
    /* A receive timeout bounds a poll if the kernel never finishes a dump. */
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto *src = new netlink_source;
    src->fd = fd;
    src->poll_ms = poll_ms;
    std::string note;
    src->owners = owners_open(note);
    error_output(LOG_INFO, __FILE_NAME__, __LINE__, "etw: netlink: %s", note.c_str());
    /* Prove that the table can be read before the source is chosen. */
    std::vector<diag_socket> probe;
    if (send_dump_request(*src, AF_INET, kListenStates | kConnectedStates) != 0 ||
        read_dump(*src, probe, kNetlinkMaxSockets) != 0) {
        why = std::string("sock_diag dump: ") + (errno ? strerror(errno) : "refused");
        netlink_close(src);
        return nullptr;
    }
    return src;
}

void netlink_run(netlink_source *src, const capture_sink &sink)
{
    bool failing = false;
    do {
        int rc = poll_once(*src, sink);
        if (rc > 0)
            break;
        if (rc != 0 && !failing)
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: netlink: reading the socket table failed: %s",
                         strerror(errno));
        else if (rc == 0 && failing)
            error_output(LOG_INFO, __FILE_NAME__, __LINE__, "etw: netlink: reading the socket table again");
        failing = rc != 0;
    } while (!sink.wait(sink.ctx, src->poll_ms));
}

void netlink_close(netlink_source *src)
{
    if (!src)
        return;
    if (src->fd >= 0)
        close(src->fd);
    owners_close(src->owners);
    delete src;
}
