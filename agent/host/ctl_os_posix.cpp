/*
 * ctl_os_posix.cpp - ctl_exchange over DIR/var/run/ipc.sock: the request
 * lines, then the sending side shut down (the server answers every line,
 * then closes), then the replies until the server closes.
 */
#include "agent/host/ctl_os.h"

#include <errno.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// Takes the monotonic clock, so a change of the system time cannot stretch or cut a timeout. The
// nanosecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s gives 1000 -
// 800 = 200 ms.
long long elapsed_ms(const timespec &since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000LL + (now.tv_nsec - since.tv_nsec) / 1000000;
}

} // namespace

// The line count goes unused here: the server's close, not a tally of result lines, marks the end
// of the replies.
int ctl_exchange(const clt_agent_paths &paths, const std::string &text, size_t, int timeout_ms,
                 std::string *reply, bool *complete, std::string *why)
{
    std::string path = std::string(paths.root) + "/var/run/ipc.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // ">=" keeps a byte for the terminating NUL; with a sun_path of 108 bytes, 107 characters
    // still fit. The strcpy below relies on this check.
    if (path.size() >= sizeof addr.sun_path) {
        *why = ctl_text("socket path too long: %s", path.c_str());
        return 2;
    }
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
        // Saved at once, since the calls that follow may overwrite errno before the message is
        // built.
        int e = errno;
        char missing[PATH_MAX];
        if (e == EACCES) {
            *why = ctl_text("cannot reach the agent on %s: %s (the agent's files are private to the user it "
                            "runs as: run clt-netctl as that user or as root)",
                            path.c_str(), strerror(e));
            if (fd >= 0)
                close(fd);
            return 1;
        }
        if (clt_agent_missing(&paths, 0, missing, sizeof missing))
            *why = ctl_text("%s is not an agent root: %s is missing", paths.root,
                    missing);
        else
            *why = ctl_text("no agent answers on %s: %s", path.c_str(), strerror(e));
        if (fd >= 0)
            close(fd);
        return 2;
    }
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that would
    // end the program.
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) {
        *why = ctl_text("cannot send the request: %s", strerror(errno));
        close(fd);
        return 2;
    }
    shutdown(fd, SHUT_WR); /* the server answers every line, then closes */

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    *complete = false;
    while (reply->size() < CTL_MAX_REPLY) {
        // Worked out anew each round, so TIMEOUT_MS bounds the whole wait for replies, not each
        // silence between chunks.
        long long left = timeout_ms - elapsed_ms(start);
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
        // Only end of file counts as complete. A timeout, a read error or reaching CTL_MAX_REPLY
        // leaves it false, with the text received so far kept in *reply.
        if (n <= 0) {
            *complete = n == 0;
            break;
        }
        reply->append(buf, (size_t)n);
    }
    close(fd);
    return 0;
}

bool ctl_locale_utf8(void)
{
    // Without this call the process stays in the "C" locale and nl_langinfo would not reflect the
    // user's environment.
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    return codeset && (strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "utf8") == 0);
}

bool ctl_output_closed(void)
{
    // No events are requested because poll reports POLLERR and POLLHUP regardless; the zero
    // timeout makes this a check that never blocks.
    pollfd p{STDOUT_FILENO, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

const char *ctl_find(const char *text, size_t len, const char *needle, size_t needle_len)
{
    return (const char *)memmem(text, len, needle, needle_len);
}

bool ctl_fd_identity(int fd, file_identity *out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    out->dev = (uint64_t)st.st_dev;
    out->ino = (uint64_t)st.st_ino;
    return true;
}

bool ctl_path_identity(const std::string &path, file_identity *out)
{
    struct stat st;
    // stat follows symbolic links, so a link and its target have the same identity.
    if (stat(path.c_str(), &st) != 0)
        return false;
    out->dev = (uint64_t)st.st_dev;
    out->ino = (uint64_t)st.st_ino;
    return true;
}

bool ctl_output_is_terminal(void)
{
    return isatty(STDOUT_FILENO) == 1;
}

size_t ctl_output_columns(void)
{
    winsize ws{};
    // A terminal may report 0 columns when its size is unset; that too falls back to 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}
