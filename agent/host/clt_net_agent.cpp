/*
 * clt_net_agent.cpp - clt-net-agent, the host process: clt-net-agent
 * [--home DIR]
 *
 * It makes DIR (or its own folder) the agent directory "@", prepares the
 * var/ tree, serves IPC on @/../var/run/ipc.sock, loads the network module
 * and calls its initialiser now and then every init_interval seconds
 * (config/agent.ini, [agent] init_interval, 1..3600, default 10), so a
 * module that stopped itself because its switches went off starts again
 * once one is back on.  SIGINT or SIGTERM end it with status 0.
 *
 * Exit status 1: a second agent already serves this installation, the IPC
 * server cannot start, or the module cannot be loaded; 2: usage error.
 */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"
#include "platform/linux/home.h"

#define MODULE_FILE "zel_clt_net.35.dll"
#define IPC_SOCKET "@/../var/run/ipc.sock"

static const long INIT_INTERVAL_DEFAULT = 10;
static const long INIT_INTERVAL_MIN = 1;
static const long INIT_INTERVAL_MAX = 3600;

typedef int32_t (*module_init_fn)(void);

static std::string own_folder(void)
{
    char folder[PATH_MAX];
    return clt_exe_folder(folder, sizeof folder) == 0 ? folder : "";
}

static std::string resolve(const char *at_path)
{
    char out[512];
    if (dirutils_path_transform(at_path, out, sizeof out) != 0)
        return "";
    char real[PATH_MAX];
    /* Tidy "bin/.." for the user; keep the raw form if it does not exist. */
    return realpath(out, real) ? std::string(real) : std::string(out);
}

/* mkdir -p, each folder of ours 0700 whatever the umask. */
static bool make_private_dir(const std::string &path)
{
    std::string sofar;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        sofar = path.substr(0, at);
        if (sofar.empty())
            continue;
        if (mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return chmod(path.c_str(), 0700) == 0;
}

static long read_init_interval(void)
{
    char path[512];
    if (dirutils_path_transform("@/../config/agent.ini", path, sizeof path) != 0)
        return INIT_INTERVAL_DEFAULT;
    ini_file *ini = ini_file_load(path);
    if (!ini)
        return INIT_INTERVAL_DEFAULT;
    long v = INIT_INTERVAL_DEFAULT;
    if (const char *text = ini_file_get(ini, "agent", "init_interval")) {
        char *end = nullptr;
        errno = 0;
        long parsed = strtol(text, &end, 10);
        if (errno || end == text || *end) {
            fprintf(stderr, "clt-net-agent: init_interval \"%s\" is not a number, using %ld\n",
                    text, v);
        } else if (parsed < INIT_INTERVAL_MIN || parsed > INIT_INTERVAL_MAX) {
            v = parsed < INIT_INTERVAL_MIN ? INIT_INTERVAL_MIN : INIT_INTERVAL_MAX;
            fprintf(stderr, "clt-net-agent: init_interval %ld out of %ld..%ld, using %ld\n",
                    parsed, INIT_INTERVAL_MIN, INIT_INTERVAL_MAX, v);
        } else {
            v = parsed;
        }
    }
    ini_file_free(ini);
    return v;
}

static module_init_fn load_module(void)
{
    void *module = dll_open(MODULE_FILE);
    if (!module) {
        fprintf(stderr, "clt-net-agent: cannot load %s\n", MODULE_FILE);
        return nullptr;
    }
    auto fn = (module_init_fn)dll_get_addr(module, "zel_clt_net_init");
    if (!fn) {
        fprintf(stderr, "clt-net-agent: %s has no zel_clt_net_init\n", MODULE_FILE);
        dll_close(module);
    }
    return fn;
}

/* Waits up to SECONDS for SIGINT or SIGTERM (blocked in every thread). */
static bool wait_for_stop(const sigset_t &stop, long seconds)
{
    timespec left{seconds, 0};
    for (;;) {
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int sig = sigtimedwait(&stop, nullptr, &left);
        if (sig > 0)
            return true;
        if (errno != EINTR)
            return false; /* EAGAIN: the interval is over */
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long spent_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        long long left_ns = left.tv_sec * 1000000000LL + left.tv_nsec - spent_ns;
        if (left_ns <= 0)
            return false;
        left.tv_sec = left_ns / 1000000000LL;
        left.tv_nsec = left_ns % 1000000000LL;
    }
}

int main(int argc, char **argv)
{
    std::string home;
    if (argc == 3 && strcmp(argv[1], "--home") == 0) {
        char real[PATH_MAX];
        if (!realpath(argv[2], real)) {
            fprintf(stderr, "clt-net-agent: no such agent directory: %s\n", argv[2]);
            return 2;
        }
        home = real;
    } else if (argc == 1) {
        home = own_folder();
    } else {
        fprintf(stderr, "usage: clt-net-agent [--home DIR]\n");
        return 2;
    }
    setenv("CLT_AGENT_HOME", home.c_str(), 1);

    /* Every thread started from here on inherits the mask, so the signals
     * reach only the sigtimedwait below. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const char *dirs[] = {"@/../var", "@/../var/log", "@/../var/log/agent",
                          "@/../var/log/agent/clt_net", "@/../var/spool",
                          "@/../var/spool/upload2mgr", "@/../var/run", "@/../var/cache"};
    for (const char *d : dirs) {
        char path[512];
        if (dirutils_path_transform(d, path, sizeof path) != 0 || !make_private_dir(path)) {
            fprintf(stderr, "clt-net-agent: cannot make %s: %s\n", d, strerror(errno));
            return 1;
        }
    }

    if (tav_ipc_server_start(IPC_SOCKET) != 0) {
        if (errno == EADDRINUSE)
            fprintf(stderr, "clt-net-agent: another agent serves %s\n", resolve(IPC_SOCKET).c_str());
        else
            fprintf(stderr, "clt-net-agent: cannot serve %s: %s\n", resolve(IPC_SOCKET).c_str(),
                    strerror(errno));
        return 1;
    }
    module_init_fn init = load_module();
    if (!init) {
        tav_ipc_server_stop();
        return 1;
    }
    long interval = read_init_interval();

    printf("agent directory: %s\n", home.c_str());
    printf("log folder: %s\n", resolve("@/../var/log/agent/clt_net").c_str());
    printf("spool folder: %s\n", resolve("@/../var/spool/upload2mgr").c_str());
    printf("query stats: %s/clt-netctl --home %s stats\n", home.c_str(), home.c_str());
    fflush(stdout);

    for (;;) {
        int32_t rc = init();
        if (rc != 0)
            fprintf(stderr, "clt-net-agent: zel_clt_net_init returned %d\n", (int)rc);
        if (wait_for_stop(stop, interval))
            break;
    }
    tav_ipc_server_stop();
    fflush(stdout);
    fflush(stderr);
    /* The module's worker thread may still be running inside the loaded
     * libraries; leaving without running their static destructors keeps it
     * from meeting half-destroyed state. */
    _exit(0);
}
