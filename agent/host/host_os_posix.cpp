/*
 * host_os_posix.cpp - host_os.h on Linux.  The signals are blocked before
 * any thread starts, so every thread inherits the mask and they reach only
 * the signalfd, which the main thread polls together with the eventfd of
 * the control requests.  State: the two descriptors, made once by
 * host_signals_start on the main thread.
 */
#include "agent/host/host_os.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

// Turns signals and control requests into host_event values for one polling main thread, and wraps
// the process and dlopen calls the host needs. host_signals_start must succeed first, since
// host_wait, host_wake_raise and host_wake_drain use the descriptors it makes. A raise makes the
// eventfd readable, host_wait reports control, and the wake-up stays up until host_wake_drain
// takes it.
const char k_host_signals_help[] =
    "SIGHUP (or clt-netctl reload) re-reads the configuration; SIGINT and SIGTERM stop\n"
    "the agent.  ";

namespace {

int g_sig_fd = -1;
int g_wake_fd = -1;

const char *signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
}

} // namespace

bool host_signals_start(std::string *why)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // Must precede any SIGHUP, SIGINT or SIGTERM: left unblocked, their default action ends the
    // process.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    g_sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (g_sig_fd < 0) {
        *why = std::string("cannot take signals: ") + strerror(errno);
        return false;
    }
    // Non-blocking, so a drain with nothing raised returns at once instead of hanging the main
    // thread.
    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd < 0) {
        *why = std::string("cannot make the control wake-up: ") + strerror(errno);
        return false;
    }
    return true;
}

host_event host_wait(int64_t timeout_ms)
{
    host_event ev;
    pollfd fds[2] = {{g_sig_fd, POLLIN, 0}, {g_wake_fd, POLLIN, 0}};
    // A negative timeout would make poll wait forever, so it becomes a mere look.
    int r = poll(fds, 2, timeout_ms < 0 ? 0 : (int)timeout_ms);
    // An interrupted poll is no failure; it falls through and is reported as a timeout, perhaps
    // early.
    if (r < 0 && errno != EINTR) {
        ev.what = host_event::failed;
        ev.cause = strerror(errno);
        return ev;
    }
    // Signals go first; a wake-up ready at the same time stays readable for the next wait.
    if (r > 0 && (fds[0].revents & POLLIN)) {
        signalfd_siginfo si;
        if (read(g_sig_fd, &si, sizeof si) == (ssize_t)sizeof si) {
            int sig = (int)si.ssi_signo;
            ev.what = sig == SIGHUP ? host_event::reload : host_event::stop;
            ev.cause = std::string(signal_name(sig)) +
                       (si.ssi_pid ? " from pid " + std::to_string(si.ssi_pid) : "");
            return ev;
        }
    }
    if (r > 0 && (fds[1].revents & POLLIN))
        ev.what = host_event::control;
    return ev;
}

void host_wake_raise(void)
{
    uint64_t one = 1;
    ssize_t w = write(g_wake_fd, &one, sizeof one);
    (void)w; /* a full counter still wakes the reader */
}

void host_wake_drain(void)
{
    uint64_t count;
    // One read takes the whole count and zeroes it: three raises need one drain. A raise after it
    // wakes the next wait.
    ssize_t r = read(g_wake_fd, &count, sizeof count);
    (void)r;
}

void host_stopped(void) {}

/* flock: held by the open file description, which every descriptor of
 * this process shares and the kernel drops with the last of them. */
int host_lock_home(const std::string &path, int *holder, std::string *why)
{
    *holder = 0;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            char text[24] = "";
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            *holder = n > 0 ? atoi(text) : 0;
        } else {
            *why = strerror(e);
        }
        close(fd);
        return e == EWOULDBLOCK ? 0 : -1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != (ssize_t)pid.size()) {
        /* The lock holds all the same; only the message of a second agent
         * lacks the pid. */
    }
    return 1; /* the descriptor stays open: it is the lock */
}

void host_notify(const char *state)
{
    sd_notify(0, state);
}

int64_t host_watchdog_ms(void)
{
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? (int64_t)(usec / 1000) : 0;
}

int host_pid(void)
{
    return (int)getpid();
}

/* For a user other than root, tried on init's executable, which belongs
 * to root: what the process records of another user's processes need is
 * what reading it needs (the unit's capabilities give it). */
std::string host_describe_limits(void)
{
    char target[256];
    if (geteuid() == 0 || readlink("/proc/1/exe", target, sizeof target) >= 0 ||
        (errno != EACCES && errno != EPERM))
        return "";
    return "running as uid " + std::to_string(getuid()) +
           ", which may not read other users' processes: their reports carry no path, command line or MD5 "
           "(run as root, or with CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH as the systemd unit gives)";
}

void host_set_agent_home(const std::string &bin)
{
    setenv("CLT_AGENT_HOME", bin.c_str(), 1);
}

void *host_open_module(const std::string &path, std::string *why)
{
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *text = dlerror();
        *why = text ? text : "unknown reason";
    }
    return module;
}

void *host_module_symbol(void *module, const char *name)
{
    return dlsym(module, name);
}

void host_close_module(void *module)
{
    dlclose(module);
}

bool host_replace_file(const std::string &path, const std::string &text, std::string *why)
{
    std::string tmp = path + ".tmp";
    /* O_EXCL refuses whatever is at the name, a link included; what a
     * crashed writer left there is ours to remove. */
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        *why = "cannot remove " + tmp + ": " + strerror(errno);
        return false;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *why = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0644) == 0; /* whatever the umask (the unit's is 0077) */
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        at += ok ? (size_t)n : 0;
    }
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    if (ok)
        err = errno;
    *why = "cannot write " + path + ": " + strerror(err);
    unlink(tmp.c_str());
    return false;
}

void host_exit_now(int code)
{
    // Skips atexit handlers and stdio flushing too, so buffered output must be flushed before.
    _exit(code);
}
