/*
 * etw_owners.cpp - which process holds a socket, for the netlink capture
 * source: the process whose /proc/PID/fd has a link to "socket:[INODE]".
 *
 * Reading every descriptor of every process for each new socket costs more
 * than the rest of a poll many times over on a busy host (listing /proc
 * alone takes milliseconds with a few thousand processes), so the search
 * keeps what it learnt, and looks where a new socket most likely is:
 *   1. the cache: socket inode -> process, from earlier walks;
 *   2. the recent owners (kOwnerHotProcesses): processes that just closed a
 *      socket of the table, or were found owning a new one - a server that
 *      closes one connection and accepts the next keeps its descriptor count
 *      but is here;
 *   3. the processes started since the last search, told by the kernel's
 *      process connector (root only, and only in the initial network
 *      namespace); without it, a listing of /proc compared with the
 *      processes known;
 *   4. only when that fails too, every process.
 * Walking a process reads its descriptor list and, in steps 2 and 3, reads
 * again only the links that may have changed: a descriptor whose cached
 * socket is still in the table, and held by no other process, is left
 * alone (a socket held by two, as a fork leaves a listener, may live on
 * after one of them closed its descriptor and reused the number).  Step 4
 * reads every link.
 *
 * Owned by the capture thread that runs the netlink source.
 */
#include "agent/modules/etw/etw_owners.h"

#include <dirent.h>
#include <errno.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* A process whose descriptors were read: descriptor -> socket inode, 0
 * for anything that is not a socket. */
struct proc_entry {
    std::unordered_map<uint32_t, uint32_t> fds;
    uint32_t listed = 0; /* the last /proc listing that showed it */
    uint64_t start = 0;  /* its start time, so that a pid reused is known as another process */
};

} // namespace

struct owner_cache {
    std::unordered_map<uint32_t, proc_entry> procs;
    std::unordered_map<uint32_t, uint32_t> owner; /* socket inode -> pid */
    std::unordered_set<uint32_t> shared;          /* inodes found in more than one process */
    std::vector<uint32_t> hot;                    /* recent owners, most recent first */
    std::vector<uint32_t> born;                   /* started since the last search */
    int events = -1;                              /* the process connector, or -1 */
    bool events_lost = true;                      /* nothing known yet, or events were dropped */
    uint32_t listing = 0;                         /* counts the /proc listings */
    uint32_t search = 0;                          /* counts the searches */
    uint64_t learnt = 0;                          /* counts the owners added */
    /* pid -> the search that walked it, and whether that walk read every link */
    struct walk_mark {
        uint32_t search = 0;
        bool complete = false;
    };
    std::unordered_map<uint32_t, walk_mark> walked_in;
};

namespace {

/* The inode named by a /proc/PID/fd link text "socket:[N]", or 0. */
uint32_t socket_inode(const char *link)
{
    if (strncmp(link, "socket:[", 8) != 0)
        return 0;
    char *end = nullptr;
    unsigned long v = strtoul(link + 8, &end, 10);
    return (end && *end == ']' && v <= UINT32_MAX) ? (uint32_t)v : 0;
}

bool parse_number(const char *text, uint32_t &out)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (!end || *end || end == text || v > UINT32_MAX)
        return false;
    out = (uint32_t)v;
    return true;
}

void forget_process(owner_cache &c, uint32_t pid)
{
    auto e = c.procs.find(pid);
    if (e == c.procs.end())
        return;
    for (const auto &[fd, ino] : e->second.fds) {
        auto o = c.owner.find(ino);
        if (ino && o != c.owner.end() && o->second == pid)
            c.owner.erase(o);
    }
    c.procs.erase(e);
    c.walked_in.erase(pid);
}

} // namespace

uint64_t start_ticks(uint32_t pid)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE *f = fopen(path, "re");
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f)
        fclose(f);
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    return p ? strtoull(p + 1, nullptr, 10) : 0;
}

namespace {

/* Reads what may have changed among the process's descriptors (with
 * trust), or all of them.  `live`: the sockets of the current table.  A
 * pid that another process holds now is walked as a new one; one that
 * changes hands during the walk is forgotten. */
void walk_process(owner_cache &c, uint32_t pid, const std::vector<uint32_t> &live, bool trust)
{
    char path[64], link[64];
    uint64_t start = start_ticks(pid);
    auto known = c.procs.find(pid);
    if (known != c.procs.end() && known->second.start != start)
        forget_process(c, pid);
    snprintf(path, sizeof path, "/proc/%u/fd", pid);
    DIR *dir = start ? opendir(path) : nullptr;
    if (!dir) {
        forget_process(c, pid); /* gone, or not ours to read */
        return;
    }
    proc_entry &e = c.procs[pid];
    e.start = start;
    bool complete = true;
    std::unordered_map<uint32_t, uint32_t> now;
    now.reserve(e.fds.size() + 4);
    while (dirent *f = readdir(dir)) {
        uint32_t fd;
        if (!parse_number(f->d_name, fd))
            continue;
        auto old = e.fds.find(fd);
        if (trust && old != e.fds.end() && old->second && std::binary_search(live.begin(), live.end(), old->second) &&
            !c.shared.count(old->second)) {
            now.emplace(fd, old->second);
            complete = false;
            continue;
        }
        snprintf(path, sizeof path, "/proc/%u/fd/%u", pid, fd);
        ssize_t n = readlink(path, link, sizeof link - 1);
        uint32_t ino = 0;
        if (n > 0) {
            link[n] = 0;
            ino = socket_inode(link);
        }
        now.emplace(fd, ino);
        /* A socket several processes share (a fork inherits the listener)
         * stays with the one found first: more likely the one that made it. */
        if (!ino)
            continue;
        auto [o, added] = c.owner.emplace(ino, pid);
        if (added)
            c.learnt++;
        else if (o->second != pid)
            c.shared.insert(ino);
    }
    closedir(dir);
    c.walked_in[pid] = {c.search, complete};
    for (const auto &[fd, ino] : e.fds) {
        auto n = now.find(fd);
        if (!ino || (n != now.end() && n->second == ino))
            continue;
        auto o = c.owner.find(ino);
        if (o != c.owner.end() && o->second == pid)
            c.owner.erase(o);
    }
    e.fds.swap(now);
    if (start_ticks(pid) != start)
        forget_process(c, pid);
}

/* Walks the process unless this search did already (reading every link,
 * when that is asked for). */
bool walk_once(owner_cache &c, uint32_t pid, const std::vector<uint32_t> &live, bool trust = true)
{
    auto w = c.walked_in.find(pid);
    if (w != c.walked_in.end() && w->second.search == c.search && (trust || w->second.complete))
        return false;
    walk_process(c, pid, live, trust);
    return true;
}

size_t count_unknown(const owner_cache &c, const std::vector<uint32_t> &wanted)
{
    size_t n = 0;
    for (uint32_t ino : wanted)
        n += !c.owner.count(ino);
    return n;
}

/* Lists /proc: forgets the processes that are gone, and gives those that
 * are not known yet. */
std::vector<uint32_t> list_new_processes(owner_cache &c, std::vector<uint32_t> *all)
{
    std::vector<uint32_t> fresh;
    DIR *proc = opendir("/proc");
    if (!proc)
        return fresh;
    uint32_t listing = ++c.listing;
    while (dirent *p = readdir(proc)) {
        uint32_t pid;
        if (!parse_number(p->d_name, pid) || pid == 0)
            continue;
        if (all)
            all->push_back(pid);
        auto e = c.procs.find(pid);
        if (e == c.procs.end()) {
            fresh.push_back(pid);
            continue;
        }
        e->second.listed = listing;
    }
    closedir(proc);
    std::vector<uint32_t> gone;
    for (const auto &[pid, e] : c.procs)
        if (e.listed != listing)
            gone.push_back(pid);
    for (uint32_t pid : gone)
        forget_process(c, pid);
    for (uint32_t pid : fresh)
        c.procs[pid].listed = listing;
    return fresh;
}

/* ---- process events ------------------------------------------------------ */

/* At most this many processes started between two searches are kept by
 * name; beyond it a listing of /proc takes their place. */
constexpr size_t kBornMax = 4096;
/* The receive buffer of the process connector, in bytes. */
constexpr int kEventBuffer = 1 << 20;

/* Asks the connector to send the process events, or to stop. */
int subscribe(int fd, uint32_t op)
{
    alignas(nlmsghdr) unsigned char buf[NLMSG_LENGTH(sizeof(cn_msg) + sizeof op)] = {};
    auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
    nlh->nlmsg_len = sizeof buf;
    nlh->nlmsg_type = NLMSG_DONE;
    nlh->nlmsg_pid = (uint32_t)getpid();
    auto *msg = static_cast<cn_msg *>(NLMSG_DATA(nlh));
    msg->id.idx = CN_IDX_PROC;
    msg->id.val = CN_VAL_PROC;
    msg->len = sizeof op;
    memcpy(msg->data, &op, sizeof op);
    return send(fd, buf, sizeof buf, 0) == (ssize_t)sizeof buf ? 0 : -1;
}

void on_process_event(owner_cache &c, const proc_event &ev)
{
    uint32_t pid = 0;
    if (ev.what == proc_event::PROC_EVENT_FORK && ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid)
        pid = (uint32_t)ev.event_data.fork.child_tgid;
    else if (ev.what == proc_event::PROC_EVENT_EXEC)
        pid = (uint32_t)ev.event_data.exec.process_tgid;
    if (pid) {
        if (c.born.size() >= kBornMax)
            c.events_lost = true;
        else
            c.born.push_back(pid);
        return;
    }
    if (ev.what == proc_event::PROC_EVENT_EXIT && ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid)
        forget_process(c, (uint32_t)ev.event_data.exit.process_tgid);
}

/* Takes the events that arrived since the last call. */
void read_process_events(owner_cache &c)
{
    if (c.events < 0)
        return;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = recv(c.events, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            c.events_lost = true; /* the kernel dropped some */
            continue;
        }
        if (n <= 0)
            return;
        size_t len = (size_t)n;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)))
                continue;
            const auto *msg = static_cast<const cn_msg *>(NLMSG_DATA(h));
            if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC || msg->len < sizeof(proc_event))
                continue;
            proc_event ev;
            memcpy(&ev, msg->data, sizeof ev);
            on_process_event(c, ev);
        }
    }
}

/* Walks the processes started since the last search: those the process
 * events named, or, without them, those a listing of /proc shows anew. */
void walk_started(owner_cache &c, const std::vector<uint32_t> &live, owner_search &out)
{
    out.stage = owner_stage::started;
    std::vector<uint32_t> fresh;
    if (c.events < 0 || c.events_lost) {
        fresh = list_new_processes(c, nullptr);
        out.listed = true;
        c.events_lost = false;
    } else {
        fresh.swap(c.born);
    }
    for (uint32_t pid : fresh)
        out.walked += walk_once(c, pid, live);
}

void mark_hot(owner_cache &c, uint32_t pid)
{
    auto at = std::find(c.hot.begin(), c.hot.end(), pid);
    if (at != c.hot.end())
        c.hot.erase(at);
    c.hot.insert(c.hot.begin(), pid);
    if (c.hot.size() > kOwnerHotProcesses)
        c.hot.pop_back();
}

} // namespace

owner_cache *owners_open(std::string &note)
{
    auto *c = new owner_cache;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    sockaddr_nl me{};
    me.nl_family = AF_NETLINK;
    me.nl_groups = CN_IDX_PROC;
    int size = kEventBuffer;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        subscribe(fd, PROC_CN_MCAST_LISTEN) != 0) {
        note = std::string("no process events (") + strerror(errno) + "): new processes are found by listing /proc";
        if (fd >= 0)
            close(fd);
        return c;
    }
    c->events = fd;
    note = "new processes are told by the kernel's process events";
    return c;
}

void owners_close(owner_cache *c)
{
    if (!c)
        return;
    if (c->events >= 0) {
        subscribe(c->events, PROC_CN_MCAST_IGNORE);
        close(c->events);
    }
    delete c;
}

void owners_closed(owner_cache *c, uint32_t inode)
{
    c->shared.erase(inode);
    auto o = c->owner.find(inode);
    if (o == c->owner.end())
        return;
    mark_hot(*c, o->second);
    c->owner.erase(o);
}

owner_search owners_find(owner_cache *cp, const std::vector<uint32_t> &wanted, const std::vector<uint32_t> &live)
{
    owner_cache &c = *cp;
    owner_search out;
    read_process_events(c);
    /* Counted again only once a walk has added an owner: with many sockets
     * wanted, counting after every process would cost more than the walks.
     * Owners a walk drops leave the count low, never at 0 by mistake. */
    size_t unknown = count_unknown(c, wanted);
    uint64_t counted_at = c.learnt;
    auto all_known = [&] {
        if (c.learnt != counted_at) {
            unknown = count_unknown(c, wanted);
            counted_at = c.learnt;
        }
        return unknown == 0;
    };
    if (unknown == 0)
        return out;
    c.search++;
    /* With process events the processes started since cost nothing to
     * name, so they come first; without them naming them takes a listing
     * of /proc, which the recent owners may save. */
    bool told = c.events >= 0 && !c.events_lost;
    if (told)
        walk_started(c, live, out);
    if (!all_known()) {
        out.stage = owner_stage::recent;
        for (uint32_t pid : std::vector<uint32_t>(c.hot)) {
            out.walked += walk_once(c, pid, live);
            if (all_known())
                break;
        }
    }
    if (!told && !all_known())
        walk_started(c, live, out);
    c.born.clear();
    if (!all_known()) {
        out.stage = owner_stage::every;
        std::vector<uint32_t> all;
        list_new_processes(c, &all);
        out.listed = true;
        for (uint32_t pid : all) {
            out.walked += walk_once(c, pid, live, false);
            if (all_known())
                break;
        }
    }
    /* Owners of a few new sockets are likely to open more; a poll full of
     * them (the first, or a burst) says nothing about who is active. */
    if (wanted.size() > kOwnerHotProcesses)
        return out;
    for (uint32_t ino : wanted) {
        auto o = c.owner.find(ino);
        if (o != c.owner.end())
            mark_hot(c, o->second);
    }
    return out;
}

uint32_t owners_of(const owner_cache *c, uint32_t inode)
{
    auto o = c->owner.find(inode);
    return o == c->owner.end() ? 0 : o->second;
}

uint64_t owners_start(const owner_cache *c, uint32_t pid)
{
    auto e = c->procs.find(pid);
    return e == c->procs.end() ? 0 : e->second.start;
}

const char *owner_stage_name(owner_stage stage)
{
    switch (stage) {
    case owner_stage::cache:
        return "the cache";
    case owner_stage::recent:
        return "recent owners";
    case owner_stage::started:
        return "new processes";
    case owner_stage::every:
        return "every process";
    }
    return "?";
}
