/*
 * tavipc.cpp - libtavipc: the agent's IPC server and the calls a handler
 * makes while it answers a request.
 *
 * Transport: an AF_UNIX stream socket (mode 0600; tavipc_posix.cpp), on
 * Windows a named pipe of the same user (tavipc_win32.cpp); this file is
 * what both share (tavipc_internal.h).  One request a line:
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

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "agent/ipc/ipc_registry.h"
#include "agent/ipc/tav_ipc_test.h"
#include "agent/ipc/tavipc_internal.h"
#include "agent/tavbase/tavbase.h"

/* IPC_MAX_CLIENTS, IPC_MAX_LINE, IPC_MAX_REPLY and the pending bounds are
 * in tavipc_internal.h. */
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

std::string ipc_error_result(const char *what)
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
        return ipc_error_result("error request");
    ipc_handler_set set;
    ipc_registry_entry *entry = ipc_registry_acquire(pr.name.c_str(), &set);
    if (!entry)
        return ipc_error_result("unknown handler");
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
        return ipc_error_result("no handler");
    return req.text + (req.responded ? req.result : ipc_error_result("no response"));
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

/* ---- the server's bookkeeping, shared by the transports ---------------- */

int64_t ipc_monotonic_us(void)
{
    using namespace std::chrono;
    return (int64_t)duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void ipc_load_limits(ipc_server &s)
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

void ipc_server_init(ipc_server &s)
{
    ipc_load_limits(s);
    s.ration.balance_us = s.budget_us;
    s.ration.refilled_at_us = ipc_monotonic_us();
}

void ipc_forget_waiting(ipc_server &s, const ipc_client &c)
{
    auto &w = s.ration.waiting;
    if (c.waiting)
        w.erase(std::remove(w.begin(), w.end(), c.id), w.end());
}

long ipc_eviction_victim(const ipc_server &s, int64_t now)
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

void ipc_serve_buffered(ipc_server &s, ipc_client &c)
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
        int64_t start = ipc_monotonic_us();
        if (req.kind == REQ_CMD && !cmd_admitted(s, c, start))
            break;
        c.in.erase(0, nl == std::string::npos ? end : end + 1);
        c.out += serve_request(req, ++s.request_id);
        int64_t done = ipc_monotonic_us();
        if (req.kind == REQ_CMD)
            charge_cmd(s, done, done - start);
        c.active_us = done;
    }
    size_t nl = c.in.find('\n');
    if (!c.refused && ((nl == std::string::npos && c.in.size() > IPC_MAX_LINE) ||
                       (nl != std::string::npos && nl > IPC_MAX_LINE))) {
        c.out += ipc_error_result("request too long");
        c.in.clear();
        c.refused = true;
    }
}

bool ipc_client_finished(const ipc_client &c)
{
    if (!c.out.empty())
        return false;
    return c.refused || (c.peer_done && c.in.empty());
}

bool ipc_client_wants_input(const ipc_client &c)
{
    return !c.refused && !c.peer_done && c.out.size() <= IPC_MAX_PENDING_OUT &&
           c.in.size() <= IPC_MAX_PENDING_IN;
}

bool ipc_client_idle_expired(const ipc_server &s, const ipc_client &c, int64_t now)
{
    return !c.waiting && now - c.active_us >= s.idle_us;
}

int64_t ipc_wait_us(ipc_server &s, int64_t now)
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
    return wait;
}
