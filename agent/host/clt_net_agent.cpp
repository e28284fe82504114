/*
 * clt_net_agent.cpp - clt-net-agent, the host process:
 *   clt-net-agent [--home DIR]
 *
 * DIR is the agent's root (DIR/bin, DIR/config, DIR/var) or its bin
 * folder (the folder holding zel_clt_net.35.so); without --home, the
 * installation of the program itself.  Its bin folder becomes "@" for
 * every stand-in (CLT_AGENT_HOME).  The host prepares the var/ tree, serves
 * IPC on var/run/ipc.sock (its own set "agent_hdl" beside the module's),
 * loads the network module and calls its initialiser now and then every
 * init_interval seconds (config/agent.ini), so a module that stopped itself
 * because its switches went off starts again once one is back on.
 *
 * Signals, all taken by the main thread (host_os.h): SIGHUP reloads the
 * configuration (agent_reload.cpp), SIGINT and SIGTERM end the agent with
 * status 0 after a closing line and the module's tear-down (bounded,
 * agent_module.cpp); on Windows Ctrl-C, Ctrl-Break and the console's
 * closing end it (a reload there is clt-netctl reload).  The
 * main thread also runs the reload and restart requests that arrive over
 * IPC (agent_control.cpp).
 *
 * One agent per installation: the host holds var/run/agent.lock (flock;
 * the system lets go of it when the process ends, killed or not) before it
 * touches the spool or the socket, and a second agent on the same root says
 * who holds it and exits with 1.  Holding it, the host cuts what a killed
 * agent left unfinished at the end of the spool (agent_spool.cpp).
 *
 * Exit status 1: a second agent already serves this installation, the IPC
 * server cannot start, or the module cannot be loaded; 2: usage error, or
 * DIR is not a complete installation (the message names what is missing).
 */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>

#include "agent/host/agent_host.h"
#include "agent/host/host_os.h"
#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"
#include "platform/home.h"

#define IPC_SOCKET "@/../var/run/ipc.sock"

agent_identity g_agent;

int64_t host_now_ms(void)
{
    using namespace std::chrono;
    return (int64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void host_say_at(const char *file, int line, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char small[1024];
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    std::string text = small;
    if (n >= (int)sizeof small) {
        text.resize((size_t)n + 1);
        va_start(ap, format);
        vsnprintf(text.data(), text.size(), format, ap);
        va_end(ap);
        text.resize((size_t)n);
    }
    /* A warning or an error reaches standard error once: through the
     * module's log while that is open, else directly. */
    bool logged = module_running();
    if (level > LOG_WARNING) {
        printf("clt-net-agent: %s\n", text.c_str());
        fflush(stdout);
    } else if (!logged) {
        tav_stderr_line(level, ("clt-net-agent: " + text).c_str());
    }
    if (logged)
        error_output(level, file, line, "clt-net-agent: %s", text.c_str());
}

namespace {

const char *USAGE_OPTIONS =
    "usage: clt-net-agent [--home DIR]\n"
    "Runs the network-activity agent in the foreground.\n"
    "  --home DIR   the agent's root (DIR/bin, DIR/config, DIR/var) or its bin folder;\n"
    "               default: the installation this program belongs to\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n";

/* The options, then how the agent is stopped and reloaded on this system. */
std::string usage_text()
{
    return std::string(USAGE_OPTIONS) + k_host_signals_help + "See clt-net-agent(8).\n";
}

int usage_error(const char *what)
{
    fprintf(stderr, "clt-net-agent: %s (clt-net-agent --help shows the usage)\n", what);
    return 2;
}

/* mkdir -p, each folder of ours 0700 whatever the umask (on Windows the
 * private access list).  A folder that is a link or belongs to another
 * user is refused rather than changed: a root agent must never chmod
 * through a link someone planted. */
bool make_private_dir(const std::string &path, const char **why)
{
    int checked = tav_private_dir_open(path.c_str(), why);
    if (checked < 0)
        return false;
    bool ok = tav_private_dir_seal(checked) == 0;
    if (!ok)
        *why = strerror(errno);
    close(checked);
    return ok;
}

/* Finds and checks the installation; prints why on failure. */
bool find_installation(const char *dir)
{
    clt_agent_paths paths;
    if (clt_find_agent(dir, &paths) != 0) {
        fprintf(stderr, "clt-net-agent: no agent root at %s: %s\n",
                dir ? dir : "the program's folder", strerror(errno));
        return false;
    }
    char missing[PATH_MAX];
    if (clt_agent_missing(&paths, 1, missing, sizeof missing)) {
        fprintf(stderr, "clt-net-agent: %s is not a complete agent root: %s is missing\n",
                paths.root, missing);
        return false;
    }
    g_agent.root = paths.root;
    g_agent.bin = paths.bin;
    return true;
}

bool make_var_tree(void)
{
    const char *dirs[] = {"var", "var/log", "var/log/agent", "var/log/agent/clt_net",
                          "var/spool", "var/spool/upload2mgr", "var/run", "var/cache"};
    for (const char *d : dirs) {
        std::string path = g_agent.root + "/" + d;
        const char *why = nullptr;
        if (!make_private_dir(path, &why)) {
            fprintf(stderr, "clt-net-agent: cannot make %s: %s\n", path.c_str(),
                    why ? why : strerror(errno));
            return false;
        }
    }
    return true;
}

/* One agent per installation: two would report every connection twice
 * with the same seq_ids and take each other's socket away.  With the lock
 * held, whatever the spool holds was written by a dead agent or this one. */
bool lock_home(void)
{
    std::string path = g_agent.root + "/var/run/agent.lock", why;
    int holder = 0;
    int r = host_lock_home(path, &holder, &why);
    if (r == 0 && holder > 0)
        fprintf(stderr, "clt-net-agent: another agent (pid %d) runs on %s; this one exits\n", holder,
                g_agent.root.c_str());
    else if (r == 0)
        fprintf(stderr, "clt-net-agent: another agent runs on %s; this one exits\n", g_agent.root.c_str());
    else if (r < 0)
        fprintf(stderr, "clt-net-agent: cannot lock %s: %s\n", path.c_str(), why.c_str());
    return r == 1;
}

bool start_ipc(void)
{
    std::string path = g_agent.root + "/var/run/ipc.sock";
    if (tav_ipc_server_start(IPC_SOCKET) == 0)
        return true;
    if (errno == EADDRINUSE)
        fprintf(stderr, "clt-net-agent: another agent serves %s\n", path.c_str());
    else
        fprintf(stderr, "clt-net-agent: cannot serve %s: %s\n", path.c_str(), strerror(errno));
    return false;
}

void print_banner(void)
{
    const char *root = g_agent.root.c_str();
    printf("agent root: %s (pid %d)\n", root, (int)g_agent.pid);
    printf("bin folder: %s\n", g_agent.bin.c_str());
    printf("config folder: %s/config\n", root);
    printf("log folder: %s/var/log/agent/clt_net\n", root);
    printf("spool folder: %s/var/spool/upload2mgr\n", root);
    printf("query stats: %s/clt-netctl --home %s stats   (status, tail, reload: clt-netctl --help)\n",
           g_agent.bin.c_str(), root);
    fflush(stdout);
}

/* Runs the module until it is told to stop: the initialiser now and every
 * init_interval seconds, reload signals and IPC requests in between. */
void run(void)
{
    int64_t next_init = host_now_ms();
    service_start(next_init);
    for (;;) {
        int64_t now = host_now_ms();
        if (now >= next_init) {
            module_init();
            next_init = now + g_init_interval.load() * 1000;
        }
        int64_t next_tick = service_tick(host_now_ms());
        host_event ev = host_wait((next_tick < next_init ? next_tick : next_init) - host_now_ms());
        switch (ev.what) {
        case host_event::failed:
            host_say(LOG_ERROR, "waiting for signals failed: %s; stopping", ev.cause.c_str());
            return;
        case host_event::stop:
            service_stopping();
            host_say(LOG_INFO, "%s: agent pid %d stopping", ev.cause.c_str(), (int)g_agent.pid);
            return;
        case host_event::reload: {
            long interval = g_init_interval.load();
            reload_config(ev.cause);
            if (g_init_interval.load() != interval)
                next_init = host_now_ms() + g_init_interval.load() * 1000;
            break;
        }
        case host_event::control:
            control_run_pending();
            break;
        case host_event::timeout:
            break;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("clt-net-agent %s\n", CLT_AGENT_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--home") == 0 && i + 1 < argc && !dir)
            dir = argv[++i];
        else
            return usage_error(strcmp(argv[i], "--home") == 0 ? "--home needs one DIR"
                                                               : "unknown argument");
    }
    if (!find_installation(dir))
        return 2;
    g_agent.pid = host_pid();
    g_agent.started = time(nullptr);
    g_agent.started_ms = host_now_ms();
    host_set_agent_home(g_agent.bin);

    /* Before any thread starts (host_os.h). */
    std::string why;
    if (!host_signals_start(&why)) {
        fprintf(stderr, "clt-net-agent: %s\n", why.c_str());
        return 1;
    }

    if (!make_var_tree() || !lock_home())
        return 1;
    spool_cut_fragments(g_agent.root + "/var/spool/upload2mgr");
    if (!start_ipc())
        return 1;
    std::string error;
    if (!module_load(&error)) {
        fprintf(stderr, "clt-net-agent: %s\n", error.c_str());
        tav_ipc_server_stop();
        return 1;
    }
    reload_start();
    if (control_start() != 0)
        host_say(LOG_WARNING, "cannot register %s: status, reload and restart-module are not served",
                 "agent_hdl");
    print_banner();
    std::string limits = host_describe_limits();
    if (!limits.empty())
        host_say(LOG_WARNING, "%s", limits.c_str());
    metrics_start();
    health_start();

    run();

    health_stop();
    metrics_stop();
    control_stop();
    module_stop_for_exit();
    tav_ipc_server_stop();
    fflush(stdout);
    fflush(stderr);
    host_stopped();
    /* The stand-ins' threads still run inside the loaded libraries (and the
     * module's worker, where its stop hit the bound); leaving without
     * running their static destructors keeps them from meeting
     * half-destroyed state. */
    host_exit_now(0);
}
