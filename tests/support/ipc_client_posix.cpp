/*
 * ipc_client_posix.cpp - ipc_ask over the AF_UNIX socket.
 */
#include "tests/support/ipc_client.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

// Each turn looks for a finished result line first and then waits at most 100 ms for more bytes,
// so the time bound is checked even while the server stays silent.
std::string ipc_ask(const std::string &socket_path, const std::string &request)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    std::string line = request + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        close(fd);
        return "";
    }
    std::string reply;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        size_t at = reply.find("result: ");
        // The newline is sought from the match onward, so newlines of earlier lines do not count
        // and a result line split over two reads keeps the loop going.
        if (at != std::string::npos && reply.find('\n', at) != std::string::npos)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // Zero means the server closed its end, a negative value an error; either way the text
        // gathered so far is returned.
        if (n <= 0)
            break;
        reply.append(buf, (size_t)n);
    }
    close(fd);
    return reply;
}
