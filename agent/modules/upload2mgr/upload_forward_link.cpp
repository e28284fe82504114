/*
 * upload_forward_link.cpp - upload_forward_link.h on Linux: a non-blocking
 * TCP socket waited on with poll, and for TLS an OpenSSL client (TLS 1.2 at
 * least) that checks the collector's chain against the CA file and the
 * name against server_name (a DNS name, or an IP address matched as one),
 * sending the name as SNI.  The socket's unacknowledged bytes come from
 * SIOCOUTQ.  State: OpenSSL's own, initialised once by itself.
 */
#include "agent/modules/upload2mgr/upload_forward_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// The handles are filled in the order fd, ctx, ssl, and each default means "not made yet", so
// link_close can take a link abandoned at any stage of link_open. A null ssl also marks a plain
// TCP link: link_send and link_broken choose their path by it.
struct forward_link {
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
};

namespace {

// Monotonic, so that setting the system's clock neither stretches nor cuts short a deadline. The
// values only mean something when compared with each other.
int64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for EVENTS on FD until DEADLINE; false on time-out or error. */
bool wait_fd(int fd, short events, int64_t deadline)
{
    for (;;) {
        // Worked out anew on every pass, so a poll interrupted by a signal resumes with the time
        // that is left, not with the full wait.
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, (int)left);
        // Also true for POLLERR and POLLHUP, which poll reports unasked: true means "try the call
        // again", not that it will succeed.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

std::string ssl_error_text(void)
{
    // Takes the oldest queued error and drops the rest, because SSL_get_error looks at this
    // thread's queue and a stale entry would distort its next answer.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "the connection ended";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

int connect_tcp(const link_config &cfg, int64_t deadline, std::string *why)
{
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    int rc = getaddrinfo(cfg.address.c_str(), cfg.port.c_str(), &hints, &found);
    if (rc != 0) {
        *why = "cannot resolve " + cfg.address + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // Tries the resolved addresses in turn until one connects. They share one deadline, so a slow
    // address leaves less time for those after it.
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect normally answers EINPROGRESS. POLLOUT then says only that the
        // attempt is over; SO_ERROR says whether it succeeded.
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 &&
            (errno != EINPROGRESS || !wait_fd(fd, POLLOUT, deadline) ||
             getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
            *why = std::string("cannot connect to ") + cfg.address + " port " + cfg.port + ": " +
                   (err ? strerror(err) : errno == EINPROGRESS ? "timed out" : strerror(errno));
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        int one = 1;
        // Small writes go out at once instead of being held back while earlier data awaits its
        // acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        /* A collector that vanishes without a word is noticed within a
         * minute even while nothing is sent. */
        int idle = 30, interval = 10, count = 3;
        // The first probe goes out after 30 idle seconds, then three go unanswered 10 seconds
        // apart: 30 + 3 * 10 = 60 seconds.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    return fd;
}

/* Runs one TLS step (handshake, write) to its end or DEADLINE. */
template <typename Step> int tls_step(forward_link *l, int64_t deadline, Step step)
{
    for (;;) {
        int r = step();
        if (r > 0)
            return r;
        int e = SSL_get_error(l->ssl, r);
        // The wanted direction need not match the step: a handshake both reads and writes, and a
        // write may have to read first. Any other error gives 0 and ends the loop.
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events || !wait_fd(l->fd, events, deadline))
            return events ? -2 : -1; /* -2: time-out */
    }
}

// On failure ctx and ssl stay in the link; link_open frees them through link_close.
bool start_tls(forward_link *l, const link_config &cfg, int64_t deadline, std::string *why)
{
    l->ctx = SSL_CTX_new(TLS_client_method());
    if (!l->ctx) {
        *why = "TLS: " + ssl_error_text();
        return false;
    }
    SSL_CTX_set_min_proto_version(l->ctx, TLS1_2_VERSION);
    // With this a chain that does not verify makes SSL_connect fail; a client without it would
    // complete the handshake regardless.
    SSL_CTX_set_verify(l->ctx, SSL_VERIFY_PEER, nullptr);
    int loaded = cfg.ca_file.empty() ? SSL_CTX_set_default_verify_paths(l->ctx)
                                     : SSL_CTX_load_verify_locations(l->ctx, cfg.ca_file.c_str(), nullptr);
    if (loaded != 1) {
        *why = "TLS: cannot read the CA file " + cfg.ca_file + ": " + ssl_error_text();
        return false;
    }
    l->ssl = SSL_new(l->ctx);
    if (!l->ssl || SSL_set_fd(l->ssl, l->fd) != 1) {
        *why = "TLS: " + ssl_error_text();
        return false;
    }
    const std::string &name = cfg.server_name.empty() ? cfg.address : cfg.server_name;
    unsigned char ip[16];
    // An IP address is matched against the certificate's IP entries and is not sent as SNI, which
    // carries DNS names only.
    bool is_ip = inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
    X509_VERIFY_PARAM *param = SSL_get0_param(l->ssl);
    if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1
              : (SSL_set_tlsext_host_name(l->ssl, name.c_str()) != 1 || SSL_set1_host(l->ssl, name.c_str()) != 1)) {
        *why = "TLS: cannot check for the name " + name;
        return false;
    }
    int r = tls_step(l, deadline, [l] { return SSL_connect(l->ssl); });
    if (r > 0)
        return true;
    // Stays X509_V_OK when the handshake failed before a certificate was judged, so time-outs and
    // protocol errors get their own text below.
    long verify = SSL_get_verify_result(l->ssl);
    if (verify != X509_V_OK)
        *why = std::string("TLS: the collector's certificate is refused: ") + X509_verify_cert_error_string(verify) +
               " (expected " + name + ")";
    else
        *why = r == -2 ? std::string("TLS: the handshake timed out") : "TLS: the handshake failed: " + ssl_error_text();
    return false;
}

} // namespace

forward_link *link_open(const link_config &cfg, int timeout_ms, std::string *why)
{
    // One deadline for connecting and the handshake: of 5000 ms, a connect that took 2000 leaves
    // 3000 for TLS.
    int64_t deadline = now_ms() + timeout_ms;
    int fd = connect_tcp(cfg, deadline, why);
    if (fd < 0)
        return nullptr;
    forward_link *l = new forward_link;
    l->fd = fd;
    if (cfg.tls && !start_tls(l, cfg, deadline, why)) {
        link_close(l);
        return nullptr;
    }
    return l;
}

bool link_send(forward_link *l, const char *data, size_t length, int timeout_ms, std::string *why)
{
    int64_t deadline = now_ms() + timeout_ms;
    while (length > 0) {
        if (l->ssl) {
            // SSL_write takes an int length, so 3 GiB goes out as three chunks of 1 GiB.
            int chunk = length > (1u << 30) ? (1 << 30) : (int)length;
            // data and chunk stay unchanged until tls_step returns, as OpenSSL requires a write to
            // be retried with the same arguments.
            int r = tls_step(l, deadline, [&] { return SSL_write(l->ssl, data, chunk); });
            if (r <= 0) {
                *why = r == -2 ? std::string("sending timed out") : "sending failed: " + ssl_error_text();
                return false;
            }
            data += r;
            length -= (size_t)r;
            continue;
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t w = send(l->fd, data, length, MSG_NOSIGNAL);
        if (w > 0) {
            data += w;
            // send may take only a part. When the socket's buffer is full (EAGAIN), the last
            // branch waits for room within the same deadline.
            length -= (size_t)w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            *why = std::string("sending failed: ") + strerror(errno);
            return false;
        } else if (!wait_fd(l->fd, POLLOUT, deadline)) {
            *why = "sending timed out";
            return false;
        }
    }
    return true;
}

bool link_broken(forward_link *l, std::string *why)
{
    /* A collector says nothing on this connection: anything readable is
     * its end or an error. */
    pollfd p = {l->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char c;
    // Only peeks: the byte belongs to a TLS record that SSL_read must still find whole.
    ssize_t r = recv(l->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0) {
        *why = "the collector closed the connection";
        return true;
    }
    if (r < 0 && errno != EAGAIN) {
        *why = std::string("the connection broke: ") + strerror(errno);
        return true;
    }
    if (r > 0 && l->ssl) {
        /* TLS records after the handshake (a ticket, an alert): let OpenSSL
         * take them; an alert or a close ends the link. */
        char buf[256];
        int n = SSL_read(l->ssl, buf, sizeof buf);
        // SSL_ERROR_WANT_READ is the normal outcome after a ticket: the record was consumed, no
        // application data followed, and the link stands.
        int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(l->ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) {
            *why = "the collector ended the TLS session";
            return true;
        }
    }
    return false;
}

int64_t link_unacknowledged(forward_link *l)
{
    // The count covers bytes still waiting to be sent as well as those sent but unacknowledged; on
    // TLS these are encrypted bytes.
    int queued = 0;
    if (ioctl(l->fd, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

void link_close(forward_link *l)
{
    if (!l)
        return;
    if (l->ssl)
        SSL_free(l->ssl);
    if (l->ctx)
        SSL_CTX_free(l->ctx);
    // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free has not closed it.
    if (l->fd >= 0)
        close(l->fd);
    delete l;
}
