/*
 * etw_netlink.cpp - the "netlink" capture source: for hosts where no eBPF
 * program may be loaded.
 *
 * Every poll period it dumps the kernel's IPv4 TCP socket table through
 * NETLINK_SOCK_DIAG and reports what appeared since the previous poll:
 *   - a socket newly in LISTEN: a listen event;
 *   - a socket newly in a connected state: a connection, accepted
 *     (direction 1) when its local port is a listening port of the same
 *     address or of the wildcard address, outbound (direction 0) otherwise.
 * The first poll reports the table as it stands, so that whoever registers
 * learns of the listeners and connections that already exist.
 *
 * What a poll cannot see: a connection that opens and closes between two
 * polls, a connect that fails (it never reaches a connected state), and
 * sockets whose process has already closed them.  The process is found by
 * the socket's inode among /proc/PID/fd; a socket whose inode no process
 * holds any more is reported with pid 0.  An accepted connection whose
 * listener closed before the poll looks outbound.  Sockets are told apart
 * by their inode, so a socket in TIME_WAIT (inode 0) is never reported.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase.h"

namespace {

/* One row of the socket table. */
struct diag_socket {
    uint8_t state = 0;
    uint32_t laddr = 0, raddr = 0; /* network byte order */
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
    /* Inodes reported so far that were still in the table at the last poll. */
    std::unordered_set<uint32_t> seen_listen, seen_conn;
    bool truncated_logged = false;
};

namespace {

constexpr uint32_t kListenStates = 1u << TCP_LISTEN;
constexpr uint32_t kConnectedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_FIN_WAIT1) |
                                      (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK);

int send_dump_request(netlink_source &src, uint32_t states)
{
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = ++src.seq;
    msg.req.sdiag_family = AF_INET;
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

/* Reads the answer to the last request into out; -1 on an error. */
int read_dump(netlink_source &src, std::vector<diag_socket> &out)
{
    alignas(nlmsghdr) char buf[65536];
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
            if (m->idiag_family != AF_INET)
                continue;
            if (out.size() >= kNetlinkMaxSockets) {
                if (!src.truncated_logged)
                    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                                 "etw: netlink: more than %u TCP sockets, the rest are not reported",
                                 (unsigned)kNetlinkMaxSockets);
                src.truncated_logged = true;
                continue;
            }
            diag_socket s;
            s.state = m->idiag_state;
            s.laddr = m->id.idiag_src[0];
            s.raddr = m->id.idiag_dst[0];
            s.lport = m->id.idiag_sport;
            s.rport = m->id.idiag_dport;
            s.inode = m->idiag_inode;
            out.push_back(s);
        }
    }
}

/* The inode named by a /proc/PID/fd link text "socket:[N]", or 0. */
uint32_t socket_inode(const char *link)
{
    if (strncmp(link, "socket:[", 8) != 0)
        return 0;
    char *end = nullptr;
    unsigned long v = strtoul(link + 8, &end, 10);
    return (end && *end == ']' && v <= UINT32_MAX) ? (uint32_t)v : 0;
}

/* Finds the process that holds each wanted inode; inodes no process holds
 * are left out.  Walks every process's descriptors once, and ends early
 * when every inode is found. */
void find_owners(const std::unordered_set<uint32_t> &wanted, std::unordered_map<uint32_t, uint32_t> &owner)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    char path[64], link[64];
    while (dirent *p = readdir(proc)) {
        char *end = nullptr;
        unsigned long pid = strtoul(p->d_name, &end, 10);
        if (!end || *end || pid == 0)
            continue;
        snprintf(path, sizeof path, "/proc/%lu/fd", pid);
        DIR *fds = opendir(path);
        if (!fds)
            continue; /* gone, or not ours to read */
        while (dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            if (snprintf(path, sizeof path, "/proc/%lu/fd/%.32s", pid, f->d_name) >= (int)sizeof path)
                continue;
            ssize_t n = readlink(path, link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = 0;
            uint32_t ino = socket_inode(link);
            if (ino && wanted.count(ino))
                owner.emplace(ino, (uint32_t)pid);
        }
        closedir(fds);
        if (owner.size() == wanted.size())
            break;
    }
    closedir(proc);
}

/* Listening (address, port) pairs, to tell accepted connections apart. */
struct listen_ports {
    std::unordered_set<uint64_t> pairs;
    static uint64_t key(uint32_t addr, uint16_t port) { return (uint64_t)addr << 16 | port; }
    void add(const diag_socket &s) { pairs.insert(key(s.laddr, s.lport)); }
    bool accepted(const diag_socket &s) const
    {
        return pairs.count(key(s.laddr, s.lport)) || pairs.count(key(0, s.lport));
    }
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

etw_record conn_record(const diag_socket &s, uint32_t pid, bool accepted)
{
    etw_record r{};
    r.direction = accepted ? 1 : 0;
    r.pid = pid;
    r.saddr = s.laddr;
    r.sport = s.lport;
    r.daddr = s.raddr;
    r.dport = s.rport;
    r.connect_status = 0; /* only established connections are seen */
    return r;
}

/* One poll: reads the table and reports what is new.  -1 when the table
 * could not be read. */
int poll_once(netlink_source &src, const capture_sink &sink)
{
    auto started = std::chrono::steady_clock::now();
    /* A dump is no snapshot: the kernel walks the listeners, then the
     * connections, resuming at each read.  Connections are read first and
     * listeners after them, so that the listener of every accepted
     * connection in the table is in the table too (it existed before the
     * connection did), unless it was closed in between. */
    std::vector<diag_socket> connected, table;
    if (send_dump_request(src, kConnectedStates) != 0 || read_dump(src, connected) != 0 ||
        send_dump_request(src, kListenStates) != 0 || read_dump(src, table) != 0)
        return -1;
    table.insert(table.end(), connected.begin(), connected.end());

    listen_ports ports;
    std::unordered_set<uint32_t> now_listen, now_conn, wanted;
    std::vector<const diag_socket *> fresh;
    for (const diag_socket &s : table) {
        if (s.inode == 0)
            continue;
        bool listening = s.state == TCP_LISTEN;
        if (listening)
            ports.add(s);
        else if (!connected_state(s.state))
            continue;
        (listening ? now_listen : now_conn).insert(s.inode);
        const auto &seen = listening ? src.seen_listen : src.seen_conn;
        if (!seen.count(s.inode)) {
            fresh.push_back(&s);
            wanted.insert(s.inode);
        }
    }
    src.seen_listen.swap(now_listen);
    src.seen_conn.swap(now_conn);
    if (fresh.empty())
        return 0;

    std::unordered_map<uint32_t, uint32_t> owner;
    find_owners(wanted, owner);
    /* What a poll costs (the table, then the /proc walk for the new
     * sockets' processes), before any callback runs. */
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    error_output(LOG_DEBUG, __FILE_NAME__, __LINE__, "etw: netlink: poll of %u sockets found %u new in %I64u us",
                 (unsigned)table.size(), (unsigned)fresh.size(), (unsigned long long)took.count());
    for (const diag_socket *s : fresh) {
        auto o = owner.find(s->inode);
        uint32_t pid = o == owner.end() ? 0 : o->second;
        etw_record r = s->state == TCP_LISTEN ? listen_record(*s, pid) : conn_record(*s, pid, ports.accepted(*s));
        sink.deliver(sink.ctx, s->state == TCP_LISTEN ? ETW_EVENT_LISTEN : ETW_EVENT_NETWORK, &r, sizeof r);
    }
    return 0;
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
    /* Prove that the table can be read before the source is chosen. */
    std::vector<diag_socket> probe;
    if (send_dump_request(*src, kListenStates | kConnectedStates) != 0 || read_dump(*src, probe) != 0) {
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
    delete src;
}
