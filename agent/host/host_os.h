/*
 * host_os.h - what the host process asks of the system: the signals that
 * stop or reload it and the wake-up of its main thread, folders private to
 * loading the module, and leaving.  host_os_posix.cpp (signals
 * through a signalfd, an eventfd, dlopen) and host_os_win32.cpp (the
 * console's Ctrl-C, Ctrl-Break and close, an event, LoadLibraryExW).
 *
 * Threads: host_signals_start runs on the main thread before any other
 * thread starts; host_wait and host_wake_drain on the main thread;
 * host_wake_raise on any thread.
 */
#ifndef CLT_AGENT_HOST_OS_H
#define CLT_AGENT_HOST_OS_H

#include <stdint.h>

#include <string>

/* ---- signals and the main thread's wake-up ---------------------------- */

/* Takes over the signals that stop the agent (Linux: SIGINT and SIGTERM;
 * Windows: Ctrl-C, Ctrl-Break and the console's closing, its log-off and
 * shut-down) and reload it (Linux: SIGHUP; Windows has none: clt-netctl
 * reload), and makes the wake-up of the main thread.  False with *why. */
bool host_signals_start(std::string *why);

/* How the agent is stopped and reloaded, for --help (lines ending in a
 * newline). */
extern const char k_host_signals_help[];

/* What ended a wait of the main thread. */
struct host_event {
    enum { timeout, stop, reload, control, failed } what = timeout;
    std::string cause; /* "SIGTERM from pid 12", "Ctrl-C"; the failure */
};

/* Waits up to TIMEOUT_MS (0: just looks) for a signal or a wake-up. */
host_event host_wait(int64_t timeout_ms);

/* Wakes the main thread's wait (a control request is queued). */
void host_wake_raise(void);
/* Takes the wake-ups in, before the queue is read. */
void host_wake_drain(void);

/* The agent has stopped: a console that is being closed may go now
 * (Windows; nothing on Linux). */
void host_stopped(void);

/* ---- one agent per installation ----------------------------------------- */

/* Takes the installation's lock, the file PATH (made 0600 when missing), for
 * the life of the process: the system releases it when the process ends,
 * however it ends, so a lock left by a killed agent never stands in the
 * way.  The holder's pid is written into the file.  1: taken; 0: another
 * process holds it (*holder its pid as the file says, 0 when unreadable);
 * -1: the file cannot be opened or locked (*why). */
int host_lock_home(const std::string &path, int *holder, std::string *why);

/* ---- the service manager ------------------------------------------------ */

/* Tells the service manager STATE ("READY=1", "STOPPING=1", "WATCHDOG=1",
 * "STATUS=..."), when it asked for it (Linux: NOTIFY_SOCKET, through
 * sd_notify; Windows: nothing). */
void host_notify(const char *state);
/* How often the service manager wants WATCHDOG=1, in milliseconds; 0 when
 * it wants none. */
int64_t host_watchdog_ms(void);

/* ---- the process -------------------------------------------------------- */

int host_pid(void);

/* "" when this process may describe every process of the host (path,
 * command line, MD5); else which processes it cannot, and why. */
std::string host_describe_limits(void);

/* Makes BIN the agent directory "@" of every stand-in (CLT_AGENT_HOME). */
void host_set_agent_home(const std::string &bin);

/* The module by its full path, or null with the loader's reason. */
void *host_open_module(const std::string &path, std::string *why);
void *host_module_symbol(void *module, const char *name);
void host_close_module(void *module);

/* ---- files --------------------------------------------------------------- */

/* Replaces PATH with TEXT whole: written to PATH.tmp (made afresh, never
 * through a link planted there) and renamed over PATH, so a reader sees the
 * old file or the new one.  The file is readable by everyone: it is meant
 * for another service's user (node_exporter).  False with *why. */
bool host_replace_file(const std::string &path, const std::string &text, std::string *why);

/* Ends the process with CODE, without running the static destructors of
 * the executable: the module's worker may still run inside the libraries. */
[[noreturn]] void host_exit_now(int code);

#endif
