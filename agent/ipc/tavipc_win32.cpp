/*
 * tavipc_win32.cpp - the transport of libtavipc on Windows: a named pipe
 * (platform/windows/pipe_name.h: a name derived from the installation's
 * socket path, so two installations do not meet), served by one thread
 * through an I/O completion port.  The requests, replies, limits and the
 * cmd ration are tavipc.cpp's (tavipc_internal.h), as on Linux.
 *
 * Who may connect.  The pipe's access list allows the agent's own user and
 * SYSTEM and nobody else, remote clients are rejected by the pipe itself
 * (PIPE_REJECT_REMOTE_CLIENTS), and each client is identified from its
 * first bytes (ImpersonateNamedPipeClient, which needs data read, then its
 * token's user, then RevertToSelf): a client of another user than the
 * agent's, SYSTEM aside, gets "result: 1 permission denied" and is closed,
 * as a peer of another uid is on Linux.  Should the thread fail to stop
 * impersonating, the process ends rather than serve anyone as that client.
 *
 * A second agent of the same installation is told by a client connection
 * that succeeds (EADDRINUSE); on Windows the first instance is created with
 * FILE_FLAG_FIRST_PIPE_INSTANCE as well, so a pipe of that name made by
 * anyone else first fails the start instead of being joined.
 *
 * Differences from the socket that a client sees: a pipe has no half
 * close, so a client ends its requests by closing the pipe only once it
 * has read its replies (clt-netctl counts them); a client that closes
 * early is served nothing more.
 *
 * I/O.  Each connection has at most one read and one write outstanding,
 * each with its own OVERLAPPED; what a write sends stays at the head of
 * the client's `out` until it completes, so the pending bound counts it.
 * A connection being closed keeps its memory until the system has
 * reported both operations done.  Waiting connections: one instance
 * listens at a time; a new one is made as soon as a client takes it.
 *
 * State: the port, the thread and its pin on this DLL, owned by
 * tav_ipc_server_start/stop under g_server_lock (the host's thread); the
 * connections and the server state belong to the server thread.  The
 * thread keeps the DLL loaded while it runs and is stopped only by
 * tav_ipc_server_stop (platform/dll.h).
 */
#include "agent/ipc/tav_ipc.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <aclapi.h>
#include <sddl.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tavipc_internal.h"
#include "agent/tavbase/tavbase.h"
#include "platform/dll.h"
#include "platform/windows/pipe_name.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

/* The sizes the pipe's buffers are asked to have, each way. */
constexpr DWORD kPipeBufferBytes = 64 * 1024;
/* Bytes one read takes in, and one write sends at most. */
constexpr DWORD kReadChunk = 4096;
constexpr size_t kWriteChunk = 64 * 1024;
/* Completions taken in one round before the clients are served. */
constexpr ULONG kCompletionBatch = 64;
/* How long the stopping server waits for the system to give back the
 * operations it cancelled; what is still out then is left, not freed. */
constexpr DWORD kStopDrainMs = 5000;

constexpr ULONG_PTR kKeyWake = 1; /* tav_ipc_server_stop */
constexpr ULONG_PTR kKeyPipe = 2; /* an operation on a pipe instance */

/* ---- connections ------------------------------------------------------- */

struct pipe_conn;

enum class op_kind { connect, read, write };

struct pipe_op {
    OVERLAPPED ov{};
    pipe_conn *conn = nullptr;
    op_kind kind = op_kind::read;
    bool pending = false;
};

struct pipe_conn {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    pipe_op rd, wr;         /* rd also carries the connect of a listening instance */
    char rbuf[kReadChunk];
    std::string wbuf;       /* the bytes of the write outstanding */
    bool identified = false; /* its user was checked */
    bool broken = false;    /* an operation failed: to be closed */
    bool closing = false;   /* its handle is closed; freed when rd and wr are done */
};

pipe_conn *new_conn(HANDLE pipe)
{
    auto *c = new pipe_conn;
    c->pipe = pipe;
    c->rd.conn = c->wr.conn = c;
    c->wr.kind = op_kind::write;
    return c;
}

pipe_conn *conn_of(const ipc_client &c)
{
    return reinterpret_cast<pipe_conn *>(c.conn);
}

/* ---- who may connect --------------------------------------------------- */

/* Whether the user of the client of PIPE (identified from the data read
 * so far) is the agent's own or SYSTEM. */
bool client_allowed(HANDLE pipe, const std::vector<BYTE> &own)
{
    if (!ImpersonateNamedPipeClient(pipe))
        return false;
    HANDLE token = nullptr;
    bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    if (!RevertToSelf())
        abort(); /* never go on serving as the client */
    if (!opened)
        return false;
    std::vector<BYTE> sid = clt_sid_of_token(token, TokenUser);
    CloseHandle(token);
    if (sid.empty())
        return false;
    return (!own.empty() && EqualSid(sid.data(), const_cast<BYTE *>(own.data()))) ||
           IsWellKnownSid(sid.data(), WinLocalSystemSid);
}

/* ---- the server -------------------------------------------------------- */

/* What the server thread is given: the port, the pipe's name and
 * security, and the first instance, already made. */
struct server_ctx {
    HANDLE port = nullptr;
    std::wstring name;
    std::vector<BYTE> own_sid;
    /* Full access for the agent's user and SYSTEM, nothing inherited. */
    clt_private_security *security = nullptr;
    HANDLE first = INVALID_HANDLE_VALUE;
};

HANDLE make_instance(const server_ctx &ctx, bool first)
{
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeW(ctx.name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                            kPipeBufferBytes, 0, ctx.security->get());
}

/* Everything the loop keeps besides the core's server state. */
struct pipe_server {
    ipc_server core;
    const server_ctx *ctx = nullptr;
    pipe_conn *listening = nullptr;       /* the instance waiting for a client */
    std::vector<pipe_conn *> closing;     /* closed, with operations still out */
};

/* Closes the handle; the memory goes once no operation is out. */
void close_conn(pipe_server &ps, pipe_conn *c)
{
    if (c->pipe != INVALID_HANDLE_VALUE) {
        CancelIoEx(c->pipe, nullptr);
        CloseHandle(c->pipe);
        c->pipe = INVALID_HANDLE_VALUE;
    }
    c->closing = true;
    if (!c->rd.pending && !c->wr.pending)
        delete c;
    else
        ps.closing.push_back(c);
}

/* A new listening instance with its connect outstanding; null (and the
 * server goes on without accepting) when the system refuses. */
pipe_conn *listen_again(pipe_server &ps, HANDLE instance)
{
    if (instance == INVALID_HANDLE_VALUE)
        instance = make_instance(*ps.ctx, false);
    if (instance == INVALID_HANDLE_VALUE) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "ipc: cannot make a pipe instance: error %u",
                     (unsigned)GetLastError());
        return nullptr;
    }
    if (!CreateIoCompletionPort(instance, ps.ctx->port, kKeyPipe, 0)) {
        CloseHandle(instance);
        return nullptr;
    }
    pipe_conn *c = new_conn(instance);
    c->rd.kind = op_kind::connect;
    c->rd.pending = true;
    if (!ConnectNamedPipe(instance, &c->rd.ov)) {
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
            /* A client came between the two calls, and the system posts no
             * completion for it: one is posted here, so that every client
             * is taken in the same way. */
            PostQueuedCompletionStatus(ps.ctx->port, 0, kKeyPipe, &c->rd.ov);
        } else if (e != ERROR_IO_PENDING) {
            c->rd.pending = false;
            close_conn(ps, c);
            return nullptr;
        }
    }
    return c;
}

/* A client took the listening instance: it becomes a client, evicting
 * the one idle longest when every slot is taken. */
void accept_client(pipe_server &ps, pipe_conn *c, int64_t now)
{
    ipc_server &s = ps.core;
    c->rd.kind = op_kind::read;
    if (s.clients.size() >= IPC_MAX_CLIENTS) {
        long victim = ipc_eviction_victim(s, now);
        if (victim < 0) {
            close_conn(ps, c);
            return;
        }
        ipc_forget_waiting(s, s.clients[(size_t)victim]);
        close_conn(ps, conn_of(s.clients[(size_t)victim]));
        s.clients.erase(s.clients.begin() + victim);
    }
    s.clients.push_back(ipc_client{reinterpret_cast<intptr_t>(c), s.next_id++, {}, {}, now});
}

ipc_client *client_of(ipc_server &s, const pipe_conn *c)
{
    for (ipc_client &client : s.clients)
        if (conn_of(client) == c)
            return &client;
    return nullptr;
}

/* Starts the read and the write the client needs and has not got out. */
void issue_io(ipc_client &c)
{
    pipe_conn *p = conn_of(c);
    if (p->broken)
        return;
    if (ipc_client_wants_input(c) && !p->rd.pending) {
        p->rd.ov = OVERLAPPED{};
        p->rd.pending = true;
        if (!ReadFile(p->pipe, p->rbuf, sizeof p->rbuf, nullptr, &p->rd.ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            p->rd.pending = false;
            if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED)
                c.peer_done = true;
            else
                p->broken = true;
        }
    }
    if (!c.out.empty() && !p->wr.pending && !p->broken) {
        p->wbuf.assign(c.out, 0, std::min(c.out.size(), kWriteChunk));
        p->wr.ov = OVERLAPPED{};
        p->wr.pending = true;
        if (!WriteFile(p->pipe, p->wbuf.data(), (DWORD)p->wbuf.size(), nullptr, &p->wr.ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            p->wr.pending = false;
            p->broken = true;
        }
    }
}

/* One completed read of a client. */
void read_done(pipe_server &ps, ipc_client &c, bool ok, DWORD n, int64_t now)
{
    pipe_conn *p = conn_of(c);
    if (!ok || n == 0) {
        /* No half close on a pipe: the client is gone, and so is whatever
         * it would have been told. */
        c.peer_done = true;
        return;
    }
    if (!p->identified) {
        p->identified = true;
        if (!client_allowed(p->pipe, ps.ctx->own_sid)) {
            c.out = ipc_error_result("permission denied");
            c.refused = true;
            c.active_us = now;
            return;
        }
    }
    c.in.append(p->rbuf, n);
    c.active_us = now;
}

void write_done(ipc_client &c, bool ok, DWORD n, int64_t now)
{
    pipe_conn *p = conn_of(c);
    if (!ok) {
        p->broken = true;
        return;
    }
    c.out.erase(0, std::min<size_t>(n, c.out.size()));
    p->wbuf.clear();
    c.active_us = now;
}

/* One completed operation on a pipe instance: its OVERLAPPED, whether it
 * succeeded and the bytes it moved, as the port said. */
void completed(pipe_server &ps, OVERLAPPED *ov, bool ok, DWORD n)
{
    pipe_op *op = reinterpret_cast<pipe_op *>(ov);
    pipe_conn *c = op->conn;
    op->pending = false;
    if (c->closing) {
        if (!c->rd.pending && !c->wr.pending) {
            ps.closing.erase(std::remove(ps.closing.begin(), ps.closing.end(), c), ps.closing.end());
            delete c;
        }
        return;
    }
    int64_t now = ipc_monotonic_us();
    if (op->kind == op_kind::connect) {
        ps.listening = nullptr;
        if (ok)
            accept_client(ps, c, now);
        else
            close_conn(ps, c);
        ps.listening = listen_again(ps, INVALID_HANDLE_VALUE);
        return;
    }
    ipc_client *client = client_of(ps.core, c);
    if (!client)
        return;
    if (op->kind == op_kind::read)
        read_done(ps, *client, ok, n, now);
    else
        write_done(*client, ok, n, now);
}

/* After the completions: serve, and close who is done, gone or idle. */
void run_clients(pipe_server &ps)
{
    ipc_server &s = ps.core;
    std::vector<ipc_client> kept;
    for (ipc_client &c : s.clients) {
        ipc_serve_buffered(s, c);
        pipe_conn *p = conn_of(c);
        /* A client that closed its end is served what it sent; the replies
         * then fail to go out and break the connection. */
        bool alive = !p->broken && !ipc_client_finished(c) &&
                     !ipc_client_idle_expired(s, c, ipc_monotonic_us());
        if (alive) {
            issue_io(c);
            alive = !p->broken;
        }
        if (alive) {
            kept.push_back(std::move(c));
        } else {
            ipc_forget_waiting(s, c);
            close_conn(ps, p);
        }
    }
    s.clients = std::move(kept);
}

/* One packet of the port, waiting up to TIMEOUT_MS: false when none came.
 * GetQueuedCompletionStatus, one packet at a time, is what says whether
 * the operation itself succeeded. */
struct packet {
    ULONG_PTR key = 0;
    OVERLAPPED *ov = nullptr;
    DWORD bytes = 0;
    bool ok = false;
};

bool next_packet(HANDLE port, DWORD timeout_ms, packet &p)
{
    p = packet{};
    p.ok = GetQueuedCompletionStatus(port, &p.bytes, &p.key, &p.ov, timeout_ms);
    return p.ov != nullptr || p.key == kKeyWake;
}

/* Waits, bounded, for the system to give back every cancelled operation. */
void drain_closing(pipe_server &ps)
{
    ULONGLONG end = GetTickCount64() + kStopDrainMs;
    for (ULONGLONG now = GetTickCount64(); !ps.closing.empty() && now < end; now = GetTickCount64()) {
        packet p;
        if (!next_packet(ps.ctx->port, (DWORD)(end - now), p))
            break;
        if (p.key == kKeyPipe)
            completed(ps, p.ov, p.ok, p.bytes);
    }
}

/* FIRST is the instance tav_ipc_server_start made, now the thread's. */
void server_loop(const server_ctx *ctx, HANDLE first)
{
    pipe_server ps;
    ps.ctx = ctx;
    ipc_server_init(ps.core);
    ps.listening = listen_again(ps, first);
    for (bool running = true; running;) {
        ipc_load_limits(ps.core);
        int64_t wait = ipc_wait_us(ps.core, ipc_monotonic_us());
        DWORD timeout = wait < 0 ? INFINITE : (DWORD)std::min<int64_t>((wait + 999) / 1000, INT32_MAX);
        /* The first packet waits; the ones already queued behind it are
         * taken at once, up to a batch, before the clients are served. */
        packet p;
        for (ULONG taken = 0; taken < kCompletionBatch && next_packet(ctx->port, taken ? 0 : timeout, p); taken++) {
            if (p.key == kKeyWake)
                running = false;
            else
                completed(ps, p.ov, p.ok, p.bytes);
        }
        if (!ps.listening)
            ps.listening = listen_again(ps, INVALID_HANDLE_VALUE);
        run_clients(ps);
    }
    for (ipc_client &c : ps.core.clients)
        close_conn(ps, conn_of(c));
    ps.core.clients.clear();
    if (ps.listening)
        close_conn(ps, ps.listening);
    drain_closing(ps);
}

/* ---- starting and stopping -------------------------------------------- */

std::mutex g_server_lock;
std::thread *g_server_thread;
server_ctx *g_server;
void *g_server_pin;

/* True when a server answers on NAME already. */
bool pipe_answers(const std::wstring &name)
{
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_PIPE_BUSY;
}

void free_ctx(server_ctx *ctx)
{
    if (ctx->first != INVALID_HANDLE_VALUE)
        CloseHandle(ctx->first);
    if (ctx->port)
        CloseHandle(ctx->port);
    delete ctx->security;
    delete ctx;
}

} // namespace

extern "C" int tav_ipc_server_start(const char *path)
{
    if (!path)
        return -1;
    std::lock_guard<std::mutex> lock(g_server_lock);
    if (g_server)
        return -1; /* one server per process */
    char resolved[512];
    auto *ctx = new server_ctx;
    if (dirutils_path_transform(path, resolved, sizeof resolved) != 0 ||
        !clt_ipc_pipe_name(resolved, ctx->name)) {
        delete ctx;
        errno = ENAMETOOLONG;
        return -1;
    }
    if (pipe_answers(ctx->name)) {
        delete ctx;
        errno = EADDRINUSE; /* another agent serves this installation */
        return -1;
    }
    ctx->own_sid = clt_token_sid(TokenUser);
    ctx->security = new clt_private_security(ctx->own_sid, L"GA", L"");
    if (!ctx->security->get()) {
        free_ctx(ctx);
        errno = EACCES;
        return -1;
    }
    ctx->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ctx->first = ctx->port ? make_instance(*ctx, true) : INVALID_HANDLE_VALUE;
    if (ctx->first == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        free_ctx(ctx);
        errno = e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY ? EADDRINUSE : EIO;
        return -1;
    }
    HANDLE first = ctx->first;
    ctx->first = INVALID_HANDLE_VALUE; /* the thread's from here on */
    g_server_pin = clt_module_pin((const void *)&tav_ipc_server_start);
    try {
        g_server_thread = new std::thread(server_loop, ctx, first);
    } catch (const std::system_error &) {
        CloseHandle(first);
        clt_module_unpin(g_server_pin);
        g_server_pin = nullptr;
        free_ctx(ctx);
        errno = EAGAIN;
        return -1;
    }
    g_server = ctx;
    return 0;
}

extern "C" void tav_ipc_server_stop(void)
{
    std::lock_guard<std::mutex> lock(g_server_lock);
    if (!g_server)
        return;
    PostQueuedCompletionStatus(g_server->port, 0, kKeyWake, nullptr);
    g_server_thread->join();
    delete g_server_thread;
    g_server_thread = nullptr;
    free_ctx(g_server);
    g_server = nullptr;
    clt_module_unpin(g_server_pin);
    g_server_pin = nullptr;
}
