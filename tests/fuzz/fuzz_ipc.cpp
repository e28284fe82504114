/*
 * fuzz_ipc.cpp - the IPC server's request lines (agent/ipc/tavipc.cpp):
 * the input is everything one client sends to a real server on a socket
 * of its own, then it shuts its sending side and reads the replies to the
 * end, as a client of the agent does.
 *
 * The handler sets registered here: "fz" answers all three requests and
 * says how long the line it was handed is; "fz_mute" never replies;
 * "fz_twice" replies twice (the second is refused); "fz_bare" has no
 * handlers at all.  The cmd ration is lifted, so a flood of cmd lines is
 * served at once and every input is repeatable.
 *
 * Beside the sanitizers' checks, the replies agree with the lines sent:
 * one "result:" line for each, in order, until a line longer than the
 * server's bound, which is answered "request too long" and ends the
 * connection; and a handler is handed exactly its line, without the
 * newline and one trailing '\r'.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "agent/ipc/tav_ipc_test.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxLine = 4096;  /* tavipc.cpp's IPC_MAX_LINE */
constexpr int kReplyBoundMs = 8000;  /* a server that took longer has hung */

sockaddr_un g_addr;

/* "fz:LENGTH\n" before each reply of "fz": the length of the line its
 * handler was handed. */
int fz_reply(void *conn, void *request, uint32_t id, const char *what)
{
    status_output("fz", "fz:%u\n", (unsigned)strlen(static_cast<const char *>(request)));
    return tav_ipc_response(conn, request, id, 0, what, (uint32_t)strlen(what));
}
int fz_status(void *c, void *r, uint32_t id) { return fz_reply(c, r, id, "status"); }
int fz_stats(void *c, void *r, uint32_t id) { return fz_reply(c, r, id, "stats"); }
int fz_command(void *c, void *r, uint32_t id, int32_t) { return fz_reply(c, r, id, "cmd"); }

int mute_status(void *, void *, uint32_t) { return 0; }
int mute_command(void *, void *, uint32_t, int32_t) { return 0; }

int twice_status(void *c, void *r, uint32_t id)
{
    FUZZ_CHECK(tav_ipc_response(c, r, id, 0, "once", 4) == 0);
    FUZZ_CHECK(tav_ipc_response(c, r, id, 0, "twice", 5) == -1);
    return 0;
}

/* What the lines sent call for: the replies expected (the last may be
 * "request too long") and the lengths a handler would be handed. */
struct expected_replies {
    size_t results = 0;
    bool too_long = false;
};

expected_replies expect(const std::string &sent)
{
    expected_replies e;
    size_t at = 0;
    while (at < sent.size()) {
        size_t nl = sent.find('\n', at);
        size_t end = nl == std::string::npos ? sent.size() : nl;
        e.results++;
        if (end - at > kMaxLine) {
            e.too_long = true;
            break;
        }
        at = end + 1;
    }
    return e;
}

/* The length of the line a handler of "fz" would be handed for line I of
 * SENT, for the check of its "fz:" text. */
std::vector<size_t> line_lengths(const std::string &sent)
{
    std::vector<size_t> out;
    size_t at = 0;
    while (at < sent.size()) {
        size_t nl = sent.find('\n', at);
        size_t end = nl == std::string::npos ? sent.size() : nl;
        size_t len = end - at;
        if (len > 0 && sent[end - 1] == '\r')
            len--;
        out.push_back(len);
        at = end + 1;
    }
    return out;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sends SENT, shuts the sending side, reads everything until the server
 * closes. */
std::string exchange(const std::string &sent)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(connect(fd, reinterpret_cast<const sockaddr *>(&g_addr), sizeof g_addr) == 0);
    std::string reply;
    size_t off = 0;
    bool shut = false;
    int64_t until = now_ms() + kReplyBoundMs;
    for (;;) {
        if (off == sent.size() && !shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, (short)(POLLIN | (shut ? 0 : POLLOUT)), 0};
        FUZZ_CHECK(now_ms() < until);
        if (poll(&p, 1, 100) <= 0)
            continue;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                off = sent.size(); /* closed after an overlong line */
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                reply.append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    close(fd);
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tav_ipc_limits no_ration = {0, UINT32_MAX, 1, 100};
    tav_ipc_test_set_limits(&no_ration);
    std::string path = fuzz_scratch_dir() + "/ipc.sock";
    g_addr.sun_family = AF_UNIX;
    FUZZ_CHECK(path.size() < sizeof g_addr.sun_path);
    memcpy(g_addr.sun_path, path.c_str(), path.size() + 1);
    ipc_handler_set fz = {fz_status, fz_stats, fz_command, nullptr};
    ipc_handler_set mute = {mute_status, mute_status, mute_command, nullptr};
    ipc_handler_set twice = {twice_status, twice_status, nullptr, nullptr};
    ipc_handler_set bare = {nullptr, nullptr, nullptr, nullptr};
    FUZZ_CHECK(reg_ipc_handler("fz", &fz) == 0);
    FUZZ_CHECK(reg_ipc_handler("fz_mute", &mute) == 0);
    FUZZ_CHECK(reg_ipc_handler("fz_twice", &twice) == 0);
    FUZZ_CHECK(reg_ipc_handler("fz_bare", &bare) == 0);
    /* At exit the server stops first, then the sets go (an exit handler
     * runs after those registered later).  The sets are removed from this
     * program's own code: the registry gives each caller its own. */
    atexit([] { unreg_ipc_handler(); });
    fuzz_log_to_scratch();
    FUZZ_CHECK(tav_ipc_server_start(path.c_str()) == 0);
    atexit(tav_ipc_server_stop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string sent(reinterpret_cast<const char *>(data), size);
    std::string reply = exchange(sent);
    expected_replies want = expect(sent);
    std::vector<size_t> lengths = line_lengths(sent);

    /* Walk the reply: "fz:N" lines belong to the request being answered,
     * each request ends with its "result:" line. */
    size_t results = 0, at = 0;
    std::string last;
    while (at < reply.size()) {
        size_t nl = reply.find('\n', at);
        FUZZ_CHECK(nl != std::string::npos); /* every reply line is whole */
        std::string line = reply.substr(at, nl - at);
        at = nl + 1;
        if (line.compare(0, 3, "fz:") == 0) {
            FUZZ_CHECK(results < lengths.size());
            FUZZ_CHECK(line == "fz:" + std::to_string(lengths[results]));
            continue;
        }
        FUZZ_CHECK(line.compare(0, 8, "result: ") == 0);
        last = line;
        results++;
    }
    FUZZ_CHECK(results == want.results);
    if (want.too_long)
        FUZZ_CHECK(last == "result: 1 request too long");
    return 0;
}
