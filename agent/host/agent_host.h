/*
 * agent_host.h - the parts of clt-net-agent, the host process, and what
 * they share.
 *
 *   clt_net_agent.cpp  command line, the installation, signals, main loop
 *   host_os.h          what these ask of the system (host_os_posix.cpp,
 *                      host_os_win32.cpp)
 *   agent_module.cpp   loading the module, its initialiser, restarting it
 *   agent_reload.cpp   re-reading the configuration, saying what changed
 *   agent_control.cpp  the host's own IPC handler set "agent_hdl"
 *   agent_spool.cpp    the spool as a stopped agent left it
 *   agent_metrics.cpp  the metrics file for node_exporter
 *   agent_service.cpp  readiness, stopping and the watchdog for the
 *                      service manager
 *   agent_health.cpp   the samples of the report errors that the health's
 *                      window needs
 *   agent_rounds.cpp   what the background threads share: rounds until
 *                      stopped, asking the agent's own socket
 *
 * Threads: the main thread owns the module's life (every call of
 * zel_clt_net_init, the restart) and the reload.  The IPC server thread
 * runs agent_hdl; it answers status itself and hands reload and restart
 * requests to the main thread, waiting for the answer.
 */
#ifndef CLT_AGENT_HOST_H
#define CLT_AGENT_HOST_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* ---- the installation and the process (clt_net_agent.cpp) -------------- */

/* Set by main before any thread starts; read-only afterwards. */
struct agent_identity {
    std::string root;  /* the agent's root */
    std::string bin;   /* its bin folder, "@" */
    int pid = 0;
    time_t started = 0;       /* wall clock, for the status text */
    int64_t started_ms = 0;   /* monotonic, for the uptime */
};
extern agent_identity g_agent;

/* Monotonic milliseconds. */
int64_t host_now_ms(void);

/* One line of the host's own, in the C library's printf dialect: on
 * standard output (the journal, or the terminal), and into the module's log
 * at LEVEL while the module runs (its log is open while its IPC set is
 * registered). */
void host_say_at(const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define host_say(level, ...) host_say_at(__FILE_NAME__, __LINE__, level, __VA_ARGS__)

/* ---- the module (agent_module.cpp) ------------------------------------- */

/* Loads bin/zel_clt_net.35.so and binds zel_clt_net_init and the
 * module-switch module.  False with the path tried and the loader's reason
 * in *error. */
bool module_load(std::string *error);
/* Calls zel_clt_net_init; its result is remembered for the status. */
int32_t module_init(void);
/* True while the module's IPC set "clt_hdl" is registered: from the start
 * of its worker's initialisation to its tear-down. */
bool module_running(void);
/* Stops the module's worker (both switches held off until its IPC set is
 * gone) and starts it again.  Runs on the main thread; bounded.  True on
 * success; *report says what happened either way. */
bool module_restart(std::string *report);
/* At the agent's stop: the module's worker tears the module down as for a
 * restart (the ring's drops not yet logged and the log's pending counts
 * are written, the log closed), waited for at most MODULE_EXIT_STOP_MS.
 * When the bound is hit, or the worker cannot be stopped, the log says so
 * and gets the pending counts from here. */
void module_stop_for_exit(void);
/* Refills the switch block from module_switch.ini now (false: no
 * module-switch module). */
bool module_switches_reload(void);
/* "running", or "stopped: WHY", for the status text. */
std::string module_state_text(void);
/* Why the module will not capture as its switches and its initialiser
 * stand (both report switches off, the initialiser failing, the etw switch
 * 0), or empty while it may.  Any thread. */
std::string module_capture_blocked(void);
/* The switch block as the module reads it, e.g. "netinfo 1, dns 1, etw 1". */
std::string module_switches_text(void);
/* How many restarts succeeded. */
int module_restart_count(void);

/* ---- configuration (agent_reload.cpp) ---------------------------------- */

/* Seconds between two calls of zel_clt_net_init (config/agent.ini
 * [agent] init_interval); written by the main thread at start and reload. */
extern std::atomic<long> g_init_interval;

/* Reads agent.ini and takes the first picture of config/ for later
 * reloads.  Main thread, once, before the module starts. */
void reload_start(void);
/* Re-reads every file that can change while the agent runs, applies what
 * the host owns (log level, init_interval, the switch block) and logs what
 * changed and what still needs a restart.  CAUSE says who asked.  Returns
 * the text that was logged.  Main thread. */
std::string reload_config(const std::string &cause);
/* The module's worker starts: the files it reads then are in effect from
 * now on.  Main thread. */
void reload_module_started(void);
/* The values in effect, file by file, each with where it came from (the
 * file or the default) and what its reader does with a value it does not
 * take; clt-netctl config.  Main thread. */
std::string config_in_effect(void);

/* ---- the spool (agent_spool.cpp) --------------------------------------- */

/* Cuts the unfinished last line a killed agent left at the end of each
 * segment in DIR, saying how many bytes went.  Only while holding the
 * installation's lock, before the module starts. */
void spool_cut_fragments(const std::string &dir);

/* ---- the host's IPC set (agent_control.cpp) ---------------------------- */

/* Registers "agent_hdl" (the main thread's wake-up is host_os.h's, made
 * by host_signals_start).  0, or the registration's result. */
int control_start(void);
/* Runs the waiting requests on the calling (main) thread. */
void control_run_pending(void);
/* Answers every waiting request with "the agent is stopping", refuses new
 * ones and unregisters "agent_hdl". */
void control_stop(void);

/* ---- the metrics file (agent_metrics.cpp) ------------------------------ */

/* Starts the thread that writes config/agent.ini's metrics_file every
 * metrics_interval seconds (nothing while the key is empty); the IPC server
 * must be serving.  metrics_stop ends it (bounded by one round's wait for
 * replies) before the server stops. */
void metrics_start(void);
void metrics_stop(void);

/* ---- the agent's own background threads (agent_rounds.cpp) ------------- */

/* Rounds on a thread of their own: ROUND, then a wait of the milliseconds
 * it returned, until rounds_stop, which cuts the wait short and joins the
 * thread (a round under way runs to its end).  Main thread. */
struct agent_rounds {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};
void rounds_start(agent_rounds *r, std::function<int64_t(void)> round);
void rounds_stop(agent_rounds *r);
/* Asks the agent's own IPC socket, as any client asks: REQUESTS one a line,
 * their replies' raw text in *raw (ctl_format.h splits it).  False with
 * *why when no reply came.  Any thread but the IPC server's. */
bool ask_own_agent(const std::vector<std::string> &requests, int timeout_ms, std::string *raw, std::string *why);

/* ---- the health's window (agent_health.cpp) ----------------------------- */

/* Starts the thread that samples the module's report errors for the
 * health's window; the IPC server must be serving.  health_stop ends it
 * (bounded by one round's wait for the reply) before the server stops. */
void health_start(void);
void health_stop(void);
/* The agent status lines of the window (ctl_health.h,
 * window_status_lines).  Any thread. */
std::string health_status_lines(void);

/* ---- the service manager (agent_service.cpp) ---------------------------- */

/* Before the module's first start; NOW is host_now_ms(). */
void service_start(int64_t now);
/* Says ready once capture runs or will not begin (or the wait for it is
 * over), then what capture does as it changes, and feeds the watchdog when
 * due.  The time of the next tick. */
int64_t service_tick(int64_t now);
/* The agent was told to stop. */
void service_stopping(void);

#endif
