/*
 * tavipc_posix.cpp - the transport of libtavipc on Linux: an AF_UNIX
 * stream socket, mode 0600 from birth, one server thread polling every
 * client on non-blocking sockets.  A peer of another user than the agent's
 * (root aside) is refused.  The requests, replies, limits and the cmd
 * ration are tavipc.cpp's (tavipc_internal.h).
 *
 * State: the listening socket, the wake pipe and the server thread, owned
 * by tav_ipc_server_start/stop (the host's thread); the thread itself
 * touches only what is passed to it.
 */
#include "agent/ipc/tav_ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tavipc_internal.h"
#include "agent/tavbase/tavbase.h"

/* ---- the server -------------------------------------------------------- */

static void forget_client(ipc_server &s, const ipc_client &c)
{
    ipc_forget_waiting(s, c);
    close((int)c.conn);
}

static bool peer_allowed(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

static void accept_clients(ipc_server &s, int listen_fd, int64_t now)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (s.clients.size() >= IPC_MAX_CLIENTS) {
            long victim = ipc_eviction_victim(s, now);
            if (victim < 0) {
                close(fd);
                continue;
            }
            forget_client(s, s.clients[(size_t)victim]);
            s.clients.erase(s.clients.begin() + victim);
        }
        ipc_client c{fd, s.next_id++, {}, {}, now};
        if (!peer_allowed(fd)) {
            c.out = ipc_error_result("permission denied");
            c.refused = true;
        }
        s.clients.push_back(std::move(c));
    }
}

/* Takes what the client sent.  False when the connection is gone. */
static bool read_client(ipc_client &c, int64_t now)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read((int)c.conn, buf, sizeof buf);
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
        ssize_t n = send((int)c.conn, c.out.data(), c.out.size(), MSG_NOSIGNAL);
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

/* The poll events the client needs; none while it only waits for the
 * ration (its fd is then left out, so a hang-up cannot spin the loop). */
static short client_events(const ipc_client &c)
{
    short ev = 0;
    if (ipc_client_wants_input(c))
        ev |= POLLIN;
    if (!c.out.empty())
        ev |= POLLOUT;
    return ev;
}

/* Milliseconds poll may sleep (ipc_wait_us), or -1. */
static int poll_timeout_ms(ipc_server &s, int64_t now)
{
    int64_t wait = ipc_wait_us(s, now);
    if (wait < 0)
        return -1;
    return (int)std::min<int64_t>((wait + 999) / 1000, INT32_MAX);
}

/* One round for one client after poll; false when it is to be closed. */
static bool run_client(ipc_server &s, ipc_client &c, short re)
{
    int64_t now = ipc_monotonic_us();
    bool alive = true;
    if ((re & (POLLIN | POLLHUP)) && !c.refused && !c.peer_done)
        alive = read_client(c, now);
    if (alive && (re & (POLLERR | POLLNVAL)))
        alive = false;
    if (alive)
        ipc_serve_buffered(s, c);
    if (alive && !c.out.empty())
        alive = write_client(c, ipc_monotonic_us());
    if (alive)
        ipc_serve_buffered(s, c); /* lines held back by a full buffer */
    if (alive && ipc_client_finished(c))
        alive = false;
    if (alive && ipc_client_idle_expired(s, c, ipc_monotonic_us()))
        alive = false; /* idle too long */
    return alive;
}

static void server_loop(int listen_fd, int wake_fd)
{
    ipc_server s;
    ipc_server_init(s);
    std::vector<pollfd> fds;
    for (;;) {
        ipc_load_limits(s);
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const ipc_client &c : s.clients) {
            short ev = client_events(c);
            fds.push_back({ev ? (int)c.conn : -1, ev, 0});
        }
        if (poll(fds.data(), fds.size(), poll_timeout_ms(s, ipc_monotonic_us())) < 0) {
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
            accept_clients(s, listen_fd, ipc_monotonic_us());
    }
    for (ipc_client &c : s.clients)
        close((int)c.conn);
}

/* ---- starting and stopping -------------------------------------------- */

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
