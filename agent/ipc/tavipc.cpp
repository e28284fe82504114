/*
 * tavipc.cpp - libtavipc: the agent's IPC server and the calls a handler
 * makes while it answers a request.
 *
 * Transport: an AF_UNIX stream socket (mode 0600).  One request a line:
 * "NAME status", "NAME stats" or "NAME cmd N".  A reply is the text the
 * handler wrote with status_output, then one line "result: CODE TEXT".
 * Requests the server cannot hand to a handler get "result: 1 " and one of
 * "error request" (malformed line), "unknown handler" (no set of that
 * name), "no handler" (the set has no such slot), "no response" (the
 * handler never replied), "request too long" or "permission denied".
 *
 * One server thread polls every client on non-blocking sockets with its own
 * input and output buffers, so a client that never reads only fills its own
 * buffer and stops being read from; the others go on.  Handlers run on the
 * server thread, one at a time.
 *
 * Limits: at most IPC_MAX_CLIENTS connections (one more is closed at once),
 * request lines of at most IPC_MAX_LINE bytes (a longer one gets an error
 * reply and the connection is closed), at most IPC_MAX_REPLY bytes of
 * status text per reply (further status_output calls fail).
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

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/ipc_registry.h"
#include "agent/tavbase/tavbase.h"

static const size_t IPC_MAX_CLIENTS = 64;
static const size_t IPC_MAX_LINE = 4096;
static const size_t IPC_MAX_REPLY = 1024 * 1024;
/* A client whose unsent replies exceed this is not read from until it
 * drains them: its requests wait, nobody else's do. */
static const size_t IPC_MAX_PENDING_OUT = 2 * IPC_MAX_REPLY;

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

/* "cmd N": N a signed 32-bit decimal and nothing else. */
static bool parse_command_number(const std::string &text, int32_t *out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || end == text.c_str() || v < INT32_MIN || v > INT32_MAX)
        return false;
    if (text[0] == ' ' || text[0] == '\t')
        return false;
    *out = (int32_t)v;
    return true;
}

/* Serves one request line (without its newline) and returns the reply. */
static std::string serve_line(std::string line, uint32_t request_id)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0)
        return error_result("error request");
    std::string name = line.substr(0, sp), verb = line.substr(sp + 1), arg;
    size_t sp2 = verb.find(' ');
    if (sp2 != std::string::npos) {
        arg = verb.substr(sp2 + 1);
        verb.resize(sp2);
    }
    int32_t command = 0;
    bool is_status = verb == "status" && arg.empty() && sp2 == std::string::npos;
    bool is_stats = verb == "stats" && arg.empty() && sp2 == std::string::npos;
    bool is_cmd = verb == "cmd" && parse_command_number(arg, &command);
    if (!is_status && !is_stats && !is_cmd)
        return error_result("error request");

    ipc_handler_set set;
    ipc_registry_entry *entry = ipc_registry_acquire(name.c_str(), &set);
    if (!entry)
        return error_result("unknown handler");
    ipc_request req;
    ipc_request *saved = t_request;
    t_request = &req;
    bool ran = true;
    if (is_status && set.status)
        set.status(&req, (void *)line.c_str(), request_id);
    else if (is_stats && set.stats)
        set.stats(&req, (void *)line.c_str(), request_id);
    else if (is_cmd && set.command)
        set.command(&req, (void *)line.c_str(), request_id, command);
    else
        ran = false;
    t_request = saved;
    ipc_registry_release(entry);
    if (!ran)
        return error_result("no handler");
    return req.text + (req.responded ? req.result : error_result("no response"));
}

/* ---- the server -------------------------------------------------------- */

struct ipc_client {
    int fd;
    std::string in;
    std::string out;
    bool close_after_flush = false; /* refused, overlong line, or peer done */
};

/* Owned by tav_ipc_server_start/stop (the host's thread); the thread itself
 * touches only what is passed to it and g_server_wake[0]. */
static std::mutex g_server_lock;
static std::thread g_server_thread;
static int g_listen_fd = -1;
static int g_server_wake[2] = {-1, -1};
static std::string g_server_path;

static bool peer_allowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

static void accept_clients(int listen_fd, std::vector<ipc_client> &clients)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (clients.size() >= IPC_MAX_CLIENTS) {
            close(fd);
            continue;
        }
        ipc_client c{fd, {}, {}, false};
        if (!peer_allowed(fd)) {
            c.out = error_result("permission denied");
            c.close_after_flush = true;
        }
        clients.push_back(std::move(c));
    }
}

/* Answers every complete line buffered for the client, while its unsent
 * replies stay under the bound. */
static void serve_buffered(ipc_client &c, uint32_t &request_id)
{
    while (c.out.size() <= IPC_MAX_PENDING_OUT) {
        size_t nl = c.in.find('\n');
        if (nl == std::string::npos)
            break;
        if (nl > IPC_MAX_LINE)
            break; /* refused below */
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        c.out += serve_line(line, ++request_id);
    }
    size_t nl = c.in.find('\n');
    if ((nl == std::string::npos && c.in.size() > IPC_MAX_LINE) ||
        (nl != std::string::npos && nl > IPC_MAX_LINE)) {
        c.out += error_result("request too long");
        c.in.clear();
        c.close_after_flush = true;
    }
}

/* Takes what the client sent.  False when the connection is gone. */
static bool read_client(ipc_client &c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, (size_t)n);
            if (c.in.size() > 4 * IPC_MAX_LINE)
                return true; /* answer what is there before reading more */
            continue;
        }
        if (n == 0) {
            c.close_after_flush = true; /* peer done sending: answer, then close */
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

/* Sends what it can without blocking.  False when the connection is gone. */
static bool write_client(ipc_client &c)
{
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, (size_t)n);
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

static void server_loop(int listen_fd, int wake_fd)
{
    std::vector<ipc_client> clients;
    uint32_t request_id = 0;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const ipc_client &c : clients) {
            short ev = 0;
            if (!c.close_after_flush && c.out.size() <= IPC_MAX_PENDING_OUT)
                ev |= POLLIN;
            if (!c.out.empty())
                ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN)
            accept_clients(listen_fd, clients);
        std::vector<ipc_client> kept;
        for (size_t i = 0; i < clients.size(); i++) {
            ipc_client &c = clients[i];
            short re = i + 2 < fds.size() ? fds[i + 2].revents : 0;
            bool alive = true;
            if ((re & (POLLIN | POLLHUP)) && !c.close_after_flush)
                alive = read_client(c);
            if (alive && (re & (POLLERR | POLLNVAL)))
                alive = false;
            if (alive)
                serve_buffered(c, request_id);
            if (alive && !c.out.empty())
                alive = write_client(c);
            if (alive)
                serve_buffered(c, request_id); /* lines held back by a full buffer */
            if (alive && c.close_after_flush && c.out.empty())
                alive = false;
            if (alive)
                kept.push_back(std::move(c));
            else
                close(c.fd);
        }
        clients = std::move(kept);
    }
    for (ipc_client &c : clients)
        close(c.fd);
}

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
    if (bind(fd, (const sockaddr *)&addr, sizeof addr) != 0 || chmod(resolved, 0600) != 0 ||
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
