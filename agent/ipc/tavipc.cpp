/*
 * tavipc.cpp - libtavipc: the agent's IPC server and the calls a handler
 * makes while it answers a request.
 *
 * Transport: an AF_UNIX stream socket (mode 0600).  One request a line:
 * "NAME status", "NAME stats" or "NAME cmd N", N a signed 32-bit decimal
 * (an optional '-' and digits, nothing else).  A reply is the text the
 * handler wrote with status_output, then one line "result: CODE TEXT".
 * Requests the server cannot hand to a handler get "result: 1 " and one of
 * "error request" (malformed line, a NUL byte anywhere in it, a number with
 * '+', blanks or junk), "unknown handler" (no set of that name), "no
 * handler" (the set has no such slot), "no response" (the handler never
 * replied), "request too long" or "permission denied".  A client that shuts
 * its sending side down still gets the replies to everything it sent, its
 * last line counting even without a newline, and is closed after them.
 *
 * One server thread polls every client on non-blocking sockets with its own
 * input and output buffers, so a client that never reads only fills its own
 * buffer and stops being read from; the others go on.  Handlers run on the
 * server thread, one at a time.  All server state below the request part
 * is owned by that thread, except the test limits (atomics).
 *
 * Limits: at most IPC_MAX_CLIENTS connections; request lines of at most
 * IPC_MAX_LINE bytes (a longer one gets an error reply and the connection
 * is closed); at most IPC_MAX_REPLY bytes of status text per reply (further
 * status_output calls fail).  A client that has moved no byte either way
 * for IPC_IDLE_TIMEOUT_MS is closed, and when every slot is taken a new
 * client takes the slot of the client idle longest (one that is owed no
 * reply and has no request waiting), so idle connections can never lock
 * the operator out; only when no such client exists is the new one closed
 * at once.
 *
 * Diagnostic dumps ("cmd N") are rationed, since a dump holds the module's
 * tables and a flood of them starves its worker: cmd handlers may use at
 * most IPC_CMD_SHARE_PERCENT of the server's time.  Each cmd request is
 * charged the time its handler ran, at least IPC_CMD_MIN_COST_MS, from a
 * budget of at most IPC_CMD_BUDGET_MS that refills at that share of real
 * time; a cmd request is served while the budget holds its least cost.
 * With the numbers below: a burst of 40 quick dumps, then one every 25 ms
 * (40 a second); a dump that takes 50 ms, four a second.  A cmd request that
 * finds the budget spent waits (answered late, never refused), its client's
 * later requests behind it; requests of other clients are served at once,
 * and waiting clients are served in the order they began to wait.
 */
#include "agent/ipc/tav_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/ipc_registry.h"
#include "agent/ipc/tav_ipc_test.h"
#include "agent/tavbase/tavbase.h"

static const size_t IPC_MAX_CLIENTS = 64;
static const size_t IPC_MAX_LINE = 4096;
static const size_t IPC_MAX_REPLY = 1024 * 1024;
/* A client whose unsent replies exceed this is not read from until it
 * drains them: its requests wait, nobody else's do. */
static const size_t IPC_MAX_PENDING_OUT = 2 * IPC_MAX_REPLY;
/* A client whose unserved input exceeds this is not read from until its
 * requests are served. */
static const size_t IPC_MAX_PENDING_IN = 4 * IPC_MAX_LINE;
/* A client that has sent and taken nothing for this long is closed. */
static const uint32_t IPC_IDLE_TIMEOUT_MS = 60000;
/* The ration of the cmd handlers' time (see the head of this file). */
static const uint32_t IPC_CMD_BUDGET_MS = 200;
static const uint32_t IPC_CMD_MIN_COST_MS = 5;
static const uint32_t IPC_CMD_SHARE_PERCENT = 20;

/* ---- the agent's status ------------------------------------------------ */

/* Read and written by any handler thread and the host. */
static std::atomic<int> g_tav_status{1};

extern "C" int get_tav_status(void *, void *, uint32_t)
{
    return g_tav_status.load(std::memory_order_relaxed);
}

extern "C" void set_tav_status(int status)
{
    g_tav_status.store(status, std::memory_order_relaxed);
}

/* ---- the reply being built on this thread ------------------------------ */

struct ipc_request {
    std::string text;    /* status text so far */
    std::string result;  /* the "result:" line, once tav_ipc_response ran */
    bool responded = false;
};

/* Set only while a handler runs on this thread; it is the handler's conn. */
static thread_local ipc_request *t_request;

/* The text is formatted by tavbase's formatter, so it takes the same
 * dialect as error_output (%I64u, %S, 32-bit %ld, ...). */
extern "C" int status_output(const char *, const char *format, ...)
{
    ipc_request *req = t_request;
    if (!req || !format)
        return -1;
    char small[1024];
    va_list ap;
    va_start(ap, format);
    int n = tav_vformat(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0 || req->text.size() + (size_t)n > IPC_MAX_REPLY)
        return -1;
    if ((size_t)n < sizeof small) {
        req->text.append(small, (size_t)n);
        return 0;
    }
    std::string big((size_t)n + 1, '\0');
    va_start(ap, format);
    tav_vformat(big.data(), big.size(), format, ap);
    va_end(ap);
    req->text.append(big.data(), (size_t)n);
    return 0;
}

extern "C" int tav_ipc_response(void *conn, void *, uint32_t, int code, const char *text,
                                uint32_t length)
{
    ipc_request *req = static_cast<ipc_request *>(conn);
    /* Only the request being answered on this thread, and only once. */
    if (!req || req != t_request || req->responded)
        return -1;
    if (length > IPC_MAX_LINE)
        length = IPC_MAX_LINE;
    req->result = "result: " + std::to_string(code) + " ";
    if (text)
        req->result.append(text, length);
    req->result += '\n';
    req->responded = true;
    return 0;
}

/* ---- requests ---------------------------------------------------------- */

static std::string error_result(const char *what)
{
    return std::string("result: 1 ") + what + "\n";
}

/* "cmd N": N an optional '-' and decimal digits, within 32 bits, nothing
 * else (no '+', no blanks, no trailing junk). */
static bool parse_command_number(const std::string &text, int32_t *out)
{
    size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (at == text.size())
        return false;
    long long v = 0;
    for (; at < text.size(); at++) {
        if (text[at] < '0' || text[at] > '9')
            return false;
        v = v * 10 + (text[at] - '0');
        if (v > (long long)INT32_MAX + 1)
            return false;
    }
    if (text[0] == '-')
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = (int32_t)v;
    return true;
}

enum request_kind { REQ_BAD, REQ_STATUS, REQ_STATS, REQ_CMD };

/* One request line, taken apart. */
struct parsed_request {
    request_kind kind = REQ_BAD;
    std::string line; /* without its newline and a trailing '\r' */
    std::string name;
    int32_t command = 0;
};

static parsed_request parse_request(std::string line)
{
    parsed_request req;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    /* Handlers get NAME as a C string: "clt_hdl\0 status" must not pass as
     * "clt_hdl". */
    if (line.find('\0') != std::string::npos)
        return req;
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0)
        return req;
    std::string verb = line.substr(sp + 1), arg;
    size_t sp2 = verb.find(' ');
    if (sp2 != std::string::npos) {
        arg = verb.substr(sp2 + 1);
        verb.resize(sp2);
    }
    bool bare = sp2 == std::string::npos;
    if (verb == "status" && bare)
        req.kind = REQ_STATUS;
    else if (verb == "stats" && bare)
        req.kind = REQ_STATS;
    else if (verb == "cmd" && !bare && parse_command_number(arg, &req.command))
        req.kind = REQ_CMD;
    else
        return req;
    req.name = line.substr(0, sp);
    req.line = std::move(line);
    return req;
}

/* Runs the request's handler and returns the reply. */
static std::string serve_request(const parsed_request &pr, uint32_t request_id)
{
    if (pr.kind == REQ_BAD)
        return error_result("error request");
    ipc_handler_set set;
    ipc_registry_entry *entry = ipc_registry_acquire(pr.name.c_str(), &set);
    if (!entry)
        return error_result("unknown handler");
    ipc_request req;
    ipc_request *saved = t_request;
    t_request = &req;
    void *line = (void *)pr.line.c_str();
    bool ran = true;
    if (pr.kind == REQ_STATUS && set.status)
        set.status(&req, line, request_id);
    else if (pr.kind == REQ_STATS && set.stats)
        set.stats(&req, line, request_id);
    else if (pr.kind == REQ_CMD && set.command)
        set.command(&req, line, request_id, pr.command);
    else
        ran = false;
    t_request = saved;
    ipc_registry_release(entry);
    if (!ran)
        return error_result("no handler");
    return req.text + (req.responded ? req.result : error_result("no response"));
}

/* ---- limits a test may change ------------------------------------------ */

/* Written by a test on any thread, read by the server thread each round. */
static std::atomic<uint32_t> g_idle_timeout_ms{IPC_IDLE_TIMEOUT_MS};
static std::atomic<uint32_t> g_cmd_budget_ms{IPC_CMD_BUDGET_MS};
static std::atomic<uint32_t> g_cmd_min_cost_ms{IPC_CMD_MIN_COST_MS};
static std::atomic<uint32_t> g_cmd_share_percent{IPC_CMD_SHARE_PERCENT};

extern "C" void tav_ipc_test_set_limits(const tav_ipc_limits *limits)
{
    tav_ipc_limits d = {IPC_IDLE_TIMEOUT_MS, IPC_CMD_BUDGET_MS, IPC_CMD_MIN_COST_MS,
                        IPC_CMD_SHARE_PERCENT};
    const tav_ipc_limits &l = limits ? *limits : d;
    g_idle_timeout_ms.store(l.idle_timeout_ms ? l.idle_timeout_ms : d.idle_timeout_ms);
    g_cmd_budget_ms.store(l.cmd_budget_ms ? l.cmd_budget_ms : d.cmd_budget_ms);
    g_cmd_min_cost_ms.store(l.cmd_min_cost_ms ? l.cmd_min_cost_ms : d.cmd_min_cost_ms);
    g_cmd_share_percent.store(l.cmd_share_percent && l.cmd_share_percent <= 100
                                  ? l.cmd_share_percent
                                  : d.cmd_share_percent);
}

/* ---- the server -------------------------------------------------------- */

static int64_t monotonic_us(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct ipc_client {
    int fd;
    uint64_t id;
    std::string in;
    std::string out;
    int64_t active_us;      /* when a byte last moved, or a request was served */
    bool refused = false;   /* permission denied or an overlong line: close once sent */
    bool peer_done = false; /* the peer shut its side: serve what it sent, then close */
    bool waiting = false;   /* its next request is a cmd waiting for the budget */
};

/* The cmd ration (in microseconds of handler time) and who waits for it. */
struct cmd_ration {
    int64_t balance_us;
    int64_t refilled_at_us;
    std::deque<uint64_t> waiting; /* client ids, first come first */
};

/* Everything the server thread keeps; it lives on that thread's stack. */
struct ipc_server {
    std::vector<ipc_client> clients;
    uint64_t next_id = 1;
    uint32_t request_id = 0;
    cmd_ration ration;
    /* This round's limits. */
    int64_t idle_us, budget_us, min_cost_us, share_percent;
};

static void load_limits(ipc_server &s)
{
    s.idle_us = (int64_t)g_idle_timeout_ms.load(std::memory_order_relaxed) * 1000;
    s.budget_us = (int64_t)g_cmd_budget_ms.load(std::memory_order_relaxed) * 1000;
    s.min_cost_us = (int64_t)g_cmd_min_cost_ms.load(std::memory_order_relaxed) * 1000;
    s.share_percent = g_cmd_share_percent.load(std::memory_order_relaxed);
}

static void refill_ration(ipc_server &s, int64_t now)
{
    cmd_ration &r = s.ration;
    int64_t gained = (now - r.refilled_at_us) * s.share_percent / 100;
    r.balance_us = std::min(s.budget_us, r.balance_us + gained);
    r.refilled_at_us = now;
}

/* Whether client C may run a cmd now; when not, C joins the queue. */
static bool cmd_admitted(ipc_server &s, ipc_client &c, int64_t now)
{
    cmd_ration &r = s.ration;
    refill_ration(s, now);
    bool first = r.waiting.empty() || r.waiting.front() == c.id;
    if (first && r.balance_us >= s.min_cost_us) {
        if (!r.waiting.empty())
            r.waiting.pop_front();
        c.waiting = false;
        return true;
    }
    if (!c.waiting) {
        c.waiting = true;
        r.waiting.push_back(c.id);
    }
    return false;
}

/* Charges a cmd whose handler ran RAN_US up to NOW; what was earned while
 * it ran counts against its cost before the budget's bounds apply.  One
 * handler that ran very long delays the next by at most the time to earn a
 * whole budget back. */
static void charge_cmd(ipc_server &s, int64_t now, int64_t ran_us)
{
    cmd_ration &r = s.ration;
    int64_t gained = (now - r.refilled_at_us) * s.share_percent / 100;
    int64_t balance = r.balance_us + gained - std::max(ran_us, s.min_cost_us);
    r.balance_us = std::min(s.budget_us, std::max(-s.budget_us, balance));
    r.refilled_at_us = now;
}

/* Microseconds until the first waiting client may run its cmd. */
static int64_t ration_wait_us(ipc_server &s, int64_t now)
{
    refill_ration(s, now);
    int64_t missing = s.min_cost_us - s.ration.balance_us;
    if (missing <= 0)
        return 0;
    return missing * 100 / std::max<int64_t>(s.share_percent, 1) + 1;
}

static void forget_client(ipc_server &s, const ipc_client &c)
{
    auto &w = s.ration.waiting;
    if (c.waiting)
        w.erase(std::remove(w.begin(), w.end(), c.id), w.end());
    close(c.fd);
}

static bool peer_allowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

/* The client idle longest among those that are owed nothing and wait for
 * nothing, or -1.  A client accepted at NOW, in this very batch, has not
 * had its chance to send yet and is never chosen: a burst of new clients
 * does not push out its own members. */
static long eviction_victim(const ipc_server &s, int64_t now)
{
    long victim = -1;
    for (size_t i = 0; i < s.clients.size(); i++) {
        const ipc_client &c = s.clients[i];
        if (c.refused || c.peer_done || c.waiting || !c.out.empty() ||
            c.in.find('\n') != std::string::npos || c.active_us >= now)
            continue;
        if (victim < 0 || c.active_us < s.clients[(size_t)victim].active_us)
            victim = (long)i;
    }
    return victim;
}

static void accept_clients(ipc_server &s, int listen_fd, int64_t now)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (s.clients.size() >= IPC_MAX_CLIENTS) {
            long victim = eviction_victim(s, now);
            if (victim < 0) {
                close(fd);
                continue;
            }
            forget_client(s, s.clients[(size_t)victim]);
            s.clients.erase(s.clients.begin() + victim);
        }
        ipc_client c{fd, s.next_id++, {}, {}, now};
        if (!peer_allowed(fd)) {
            c.out = error_result("permission denied");
            c.refused = true;
        }
        s.clients.push_back(std::move(c));
    }
}

/* Answers every request buffered for the client, in order, while its unsent
 * replies stay under the bound and the cmd ration lets it. */
static void serve_buffered(ipc_server &s, ipc_client &c)
{
    while (!c.refused && c.out.size() <= IPC_MAX_PENDING_OUT) {
        size_t nl = c.in.find('\n');
        size_t end = nl;
        if (nl == std::string::npos) {
            /* The peer is done: its last line needs no newline. */
            if (!c.peer_done || c.in.empty() || c.in.size() > IPC_MAX_LINE)
                break;
            end = c.in.size();
        } else if (nl > IPC_MAX_LINE) {
            break; /* refused below */
        }
        parsed_request req = parse_request(c.in.substr(0, end));
        int64_t start = monotonic_us();
        if (req.kind == REQ_CMD && !cmd_admitted(s, c, start))
            break;
        c.in.erase(0, nl == std::string::npos ? end : end + 1);
        c.out += serve_request(req, ++s.request_id);
        int64_t done = monotonic_us();
        if (req.kind == REQ_CMD)
            charge_cmd(s, done, done - start);
        c.active_us = done;
    }
    size_t nl = c.in.find('\n');
    if (!c.refused && ((nl == std::string::npos && c.in.size() > IPC_MAX_LINE) ||
                       (nl != std::string::npos && nl > IPC_MAX_LINE))) {
        c.out += error_result("request too long");
        c.in.clear();
        c.refused = true;
    }
}

/* Takes what the client sent.  False when the connection is gone. */
static bool read_client(ipc_client &c, int64_t now)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, (size_t)n);
            c.active_us = now;
            if (c.in.size() > IPC_MAX_PENDING_IN)
                return true; /* answer what is there before reading more */
            continue;
        }
        if (n == 0) {
            c.peer_done = true; /* answer what it sent, then close */
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

/* Sends what it can without blocking.  False when the connection is gone. */
static bool write_client(ipc_client &c, int64_t now)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, (size_t)n);
            c.active_us = now;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
    return true;
}

/* Whether the client has nothing more to do here. */
static bool client_finished(const ipc_client &c)
{
    if (!c.out.empty())
        return false;
    return c.refused || (c.peer_done && c.in.empty());
}

/* The poll events the client needs; none while it only waits for the
 * ration (its fd is then left out, so a hang-up cannot spin the loop). */
static short client_events(const ipc_client &c)
{
    short ev = 0;
    if (!c.refused && !c.peer_done && c.out.size() <= IPC_MAX_PENDING_OUT &&
        c.in.size() <= IPC_MAX_PENDING_IN)
        ev |= POLLIN;
    if (!c.out.empty())
        ev |= POLLOUT;
    return ev;
}

/* Milliseconds poll may sleep: until the first idle deadline, or until the
 * ration lets the first waiting client go on. */
static int poll_timeout_ms(ipc_server &s, int64_t now)
{
    int64_t wait = -1;
    for (const ipc_client &c : s.clients)
        if (!c.waiting) {
            int64_t left = std::max<int64_t>(0, c.active_us + s.idle_us - now);
            wait = wait < 0 ? left : std::min(wait, left);
        }
    if (!s.ration.waiting.empty()) {
        int64_t left = ration_wait_us(s, now);
        wait = wait < 0 ? left : std::min(wait, left);
    }
    if (wait < 0)
        return -1;
    return (int)std::min<int64_t>((wait + 999) / 1000, INT32_MAX);
}

/* One round for one client after poll; false when it is to be closed. */
static bool run_client(ipc_server &s, ipc_client &c, short re)
{
    int64_t now = monotonic_us();
    bool alive = true;
    if ((re & (POLLIN | POLLHUP)) && !c.refused && !c.peer_done)
        alive = read_client(c, now);
    if (alive && (re & (POLLERR | POLLNVAL)))
        alive = false;
    if (alive)
        serve_buffered(s, c);
    if (alive && !c.out.empty())
        alive = write_client(c, monotonic_us());
    if (alive)
        serve_buffered(s, c); /* lines held back by a full buffer */
    if (alive && client_finished(c))
        alive = false;
    if (alive && !c.waiting && monotonic_us() - c.active_us >= s.idle_us)
        alive = false; /* idle too long */
    return alive;
}

static void server_loop(int listen_fd, int wake_fd)
{
    ipc_server s;
    load_limits(s);
    s.ration.balance_us = s.budget_us;
    s.ration.refilled_at_us = monotonic_us();
    std::vector<pollfd> fds;
    for (;;) {
        load_limits(s);
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const ipc_client &c : s.clients) {
            short ev = client_events(c);
            fds.push_back({ev ? c.fd : -1, ev, 0});
        }
        if (poll(fds.data(), fds.size(), poll_timeout_ms(s, monotonic_us())) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        /* Clients first, then new ones: accepting may close an idle client,
         * which would shift the clients against their poll entries. */
        std::vector<ipc_client> kept;
        for (size_t i = 0; i < s.clients.size(); i++) {
            ipc_client &c = s.clients[i];
            if (run_client(s, c, fds[i + 2].revents))
                kept.push_back(std::move(c));
            else
                forget_client(s, c);
        }
        s.clients = std::move(kept);
        if (fds[1].revents & POLLIN)
            accept_clients(s, listen_fd, monotonic_us());
    }
    for (ipc_client &c : s.clients)
        close(c.fd);
}

/* ---- starting and stopping -------------------------------------------- */

/* Owned by tav_ipc_server_start/stop (the host's thread); the thread itself
 * touches only what is passed to it. */
static std::mutex g_server_lock;
static std::thread g_server_thread;
static int g_listen_fd = -1;
static int g_server_wake[2] = {-1, -1};
static std::string g_server_path;

/* True when a server answers on PATH. */
static bool socket_answers(const sockaddr_un &addr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answers = connect(fd, (const sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return answers;
}

extern "C" int tav_ipc_server_start(const char *path)
{
    if (!path)
        return -1;
    std::lock_guard<std::mutex> lock(g_server_lock);
    if (g_listen_fd >= 0)
        return -1; /* one server per process */
    char resolved[512];
    if (dirutils_path_transform(path, resolved, sizeof resolved) != 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(resolved) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, resolved);

    struct stat st;
    if (lstat(resolved, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST; /* never remove a file that is not a socket */
            return -1;
        }
        if (socket_answers(addr)) {
            errno = EADDRINUSE; /* another agent serves this installation */
            return -1;
        }
        unlink(resolved); /* stale: its server is gone */
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* The socket file is born with the mode of the socket's inode (less the
     * umask), so it is never reachable by others, not even between bind and
     * a chmod by name, which would follow a link swapped in meanwhile. */
    if (fchmod(fd, 0600) != 0 || bind(fd, (const sockaddr *)&addr, sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        int saved = errno;
        close(fd);
        unlink(resolved);
        errno = saved;
        return -1;
    }
    if (pipe2(g_server_wake, O_CLOEXEC) != 0) {
        close(fd);
        unlink(resolved);
        return -1;
    }
    g_listen_fd = fd;
    g_server_path = resolved;
    g_server_thread = std::thread(server_loop, fd, g_server_wake[0]);
    return 0;
}

extern "C" void tav_ipc_server_stop(void)
{
    std::lock_guard<std::mutex> lock(g_server_lock);
    if (g_listen_fd < 0)
        return;
    ssize_t w = write(g_server_wake[1], "x", 1);
    (void)w;
    g_server_thread.join();
    close(g_listen_fd);
    close(g_server_wake[0]);
    close(g_server_wake[1]);
    g_listen_fd = -1;
    g_server_wake[0] = g_server_wake[1] = -1;
    unlink(g_server_path.c_str());
    g_server_path.clear();
}
