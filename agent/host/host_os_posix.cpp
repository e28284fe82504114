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
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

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
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    g_sig_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (g_sig_fd < 0) {
        *why = std::string("cannot take signals: ") + strerror(errno);
        return false;
    }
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
    int r = poll(fds, 2, timeout_ms < 0 ? 0 : (int)timeout_ms);
    if (r < 0 && errno != EINTR) {
        ev.what = host_event::failed;
        ev.cause = strerror(errno);
        return ev;
    }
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
    ssize_t r = read(g_wake_fd, &count, sizeof count);
    (void)r;
}

void host_stopped(void) {}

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

void host_set_agent_home(const std::string &bin)
{
    setenv("CLT_AGENT_HOME", bin.c_str(), 1);
}

void *host_open_module(const std::string &path, std::string *why)
{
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

void host_exit_now(int code)
{
    _exit(code);
}
