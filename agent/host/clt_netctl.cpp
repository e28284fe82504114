/*
 * clt_netctl.cpp - clt-netctl, the command-line client of the agent's IPC
 * channel: clt-netctl [--home DIR] status|stats|cmd N
 *
 * DIR is the agent directory "@" (the bin folder); by default the folder of
 * this program.  It sends one request line for the "clt_hdl" set, says it
 * has nothing more to send, prints the whole reply and exits 0 when the
 * result code is 0, 1 for any other result (or no result line), 2 for a
 * usage error or when no agent answers.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/linux/home.h"

/* How long to wait for the whole reply. */
static const int CTL_TIMEOUT_MS = 10000;
/* Replies are bounded by the server; this only guards against a runaway peer. */
static const size_t CTL_MAX_REPLY = 4 * 1024 * 1024;

static int usage(void)
{
    fprintf(stderr, "usage: clt-netctl [--home DIR] status|stats|cmd N\n");
    return 2;
}

static std::string own_folder(void)
{
    char folder[PATH_MAX];
    return clt_exe_folder(folder, sizeof folder) == 0 ? folder : ".";
}

/* "cmd N" takes a signed 32-bit decimal only. */
static bool valid_command_number(const char *text)
{
    if (!*text || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    return !errno && !*end && v >= INT32_MIN && v <= INT32_MAX;
}

static long long elapsed_ms(const timespec &since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000LL + (now.tv_nsec - since.tv_nsec) / 1000000;
}

/* The code of the last "result: CODE ..." line, or false when there is none. */
static bool result_code(const std::string &reply, long *code)
{
    size_t pos = std::string::npos;
    for (size_t at = 0; (at = reply.find("result: ", at)) != std::string::npos; at++)
        if (at == 0 || reply[at - 1] == '\n')
            pos = at;
    if (pos == std::string::npos)
        return false;
    char *end = nullptr;
    *code = strtol(reply.c_str() + pos + 8, &end, 10);
    return end != reply.c_str() + pos + 8;
}

int main(int argc, char **argv)
{
    std::string home;
    int i = 1;
    if (i < argc && strcmp(argv[i], "--home") == 0) {
        if (i + 1 >= argc)
            return usage();
        home = argv[i + 1];
        i += 2;
    }
    if (home.empty())
        home = own_folder();
    std::string request;
    if (i + 1 == argc && (strcmp(argv[i], "status") == 0 || strcmp(argv[i], "stats") == 0))
        request = std::string("clt_hdl ") + argv[i] + "\n";
    else if (i + 2 == argc && strcmp(argv[i], "cmd") == 0 && valid_command_number(argv[i + 1]))
        request = std::string("clt_hdl cmd ") + argv[i + 1] + "\n";
    else
        return usage();

    std::string path = home + "/../var/run/ipc.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "clt-netctl: socket path too long: %s\n", path.c_str());
        return 2;
    }
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "clt-netctl: no agent answers on %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
        fprintf(stderr, "clt-netctl: cannot send the request: %s\n", strerror(errno));
        return 2;
    }
    shutdown(fd, SHUT_WR); /* one request: the server answers and closes */

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string reply;
    bool complete = false;
    while (reply.size() < CTL_MAX_REPLY) {
        long long left = CTL_TIMEOUT_MS - elapsed_ms(start);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        reply.append(buf, (size_t)n);
    }
    close(fd);
    fwrite(reply.data(), 1, reply.size(), stdout);
    fflush(stdout);
    long code = 1;
    if (!result_code(reply, &code)) {
        fprintf(stderr, "clt-netctl: %s\n", complete ? "the reply has no result line"
                                                     : "no complete reply in time");
        return 1;
    }
    return code == 0 ? 0 : 1;
}
