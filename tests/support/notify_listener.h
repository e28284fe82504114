/*
 * notify_listener.h - a stand-in for the service manager's notification
 * socket: a datagram socket in a folder of the test's own, its path for
 * NOTIFY_SOCKET, and what the agent sent to it.
 */
#ifndef CLT_TESTS_NOTIFY_LISTENER_H
#define CLT_TESTS_NOTIFY_LISTENER_H

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

class NotifyListener {
public:
    explicit NotifyListener(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path)
            return;
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifyListener()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    /* Every message so far, each followed by a blank line. */
    const std::string &received() const { return got_; }

    /* Reads messages until one line of them is LINE, up to timeout_ms. */
    bool wait_for(const std::string &line, int timeout_ms = 15000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (("\n" + got_).find("\n" + line + "\n") != std::string::npos)
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0)
                got_ += std::string(buf, (size_t)n) + "\n\n";
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string got_;
};

#endif
