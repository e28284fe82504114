/*
 * agent_metrics.cpp - the agent's metrics file for node_exporter's textfile
 * collector: every metrics_interval seconds the statistics of the module,
 * the capture and the upload stand-in in the Prometheus text format
 * (ctl_prom.h), the same text as clt-netctl stats --prometheus.
 *
 *   config/agent.ini  [agent] metrics_file = PATH      (empty or absent: off;
 *                                                       relative: to the root)
 *                             metrics_interval = 15    (1..3600 seconds)
 *
 * The figures are asked for over the agent's own IPC socket, as any client
 * asks, so the file shows exactly what clt-netctl would and no handler set
 * needs a second way in.  agent.ini is read again before every write, so an
 * edit takes effect at the next one, reload or not.  The file is replaced
 * whole (host_replace_file), as the collector requires; it stays after the
 * agent stops, and node_textfile_mtime_seconds tells its age.
 *
 * State: the writer thread and its stop flag, under g_lock; started and
 * stopped by the main thread.
 */
#include <errno.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/agent_host.h"
#include "agent/host/config_keys.h"
#include "agent/host/ctl_os.h"
#include "agent/host/ctl_prom.h"
#include "agent/host/host_os.h"
#include "agent/tavbase/tavbase.h"
#include "platform/home.h"

namespace {

/* How long one round waits for the replies. */
constexpr int METRICS_ASK_MS = 5000;

struct metrics_config {
    std::string file; /* empty: off */
    long interval = 0;
    std::string warning; /* a value that was not taken */
};

std::mutex g_lock;
std::condition_variable g_wake;
bool g_stop;
std::thread g_thread;

/* "/x", or on Windows "C:\\x", "\\\\server\\x" too. */
bool is_absolute(const char *path)
{
    return path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
}

/* agent.ini's metrics keys by the table of keys. */
metrics_config read_config(void)
{
    const config_key &file_key = config_key_of("agent.ini", "agent", "metrics_file");
    const config_key &interval_key = config_key_of("agent.ini", "agent", "metrics_interval");
    metrics_config c;
    std::string path = g_agent.root + "/config/agent.ini";
    ini_file *ini = ini_file_load(path.c_str());
    const char *file = ini ? ini_file_get(ini, "agent", "metrics_file") : nullptr;
    const char *text = ini ? ini_file_get(ini, "agent", "metrics_interval") : nullptr;
    if (key_read(file_key, file).taken)
        c.file = is_absolute(file) ? file : g_agent.root + "/" + file;
    key_reading interval = key_read(interval_key, text);
    c.interval = (long)interval.number;
    if (!interval.taken && text)
        c.warning = path + ": metrics_interval \"" + text + "\" is not " + key_range(interval_key) + ", using " +
                    interval.text;
    if (ini)
        ini_file_free(ini);
    return c;
}

/* One round: the replies, then the file.  Empty, or why it failed. */
std::string write_once(const std::string &file)
{
    std::string raw, why;
    if (!ask_own_agent({std::begin(k_prom_requests), std::end(k_prom_requests)}, METRICS_ASK_MS, &raw, &why))
        return why;
    if (!host_replace_file(file, prometheus_text(split_replies(raw)), &why))
        return why;
    return "";
}

void run(void)
{
    std::string last_said; /* what was said last, so a lasting fault is said once */
    std::unique_lock<std::mutex> lock(g_lock);
    while (!g_stop) {
        lock.unlock();
        metrics_config c = read_config();
        std::string said;
        if (!c.warning.empty())
            said = c.warning;
        else if (!c.file.empty())
            said = "metrics: writing " + c.file + " every " + std::to_string(c.interval) + " s";
        std::string failed = c.file.empty() ? "" : write_once(c.file);
        if (!failed.empty())
            said = "metrics: " + failed;
        if (said != last_said && !said.empty())
            host_say(failed.empty() ? LOG_INFO : LOG_WARNING, "%s", said.c_str());
        last_said = said;
        lock.lock();
        g_wake.wait_for(lock, std::chrono::seconds(c.interval), [] { return g_stop; });
    }
}

} // namespace

bool ask_own_agent(const std::vector<std::string> &requests, int timeout_ms, std::string *raw, std::string *why)
{
    clt_agent_paths paths;
    if (clt_find_agent(g_agent.root.c_str(), &paths) != 0) {
        *why = "no agent root at " + g_agent.root;
        return false;
    }
    std::string text;
    for (const std::string &line : requests)
        text += line + "\n";
    bool complete = false;
    return ctl_exchange(paths, text, requests.size(), timeout_ms, raw, &complete, why) == 0;
}

void metrics_start(void)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_stop = false;
    g_thread = std::thread(run);
}

void metrics_stop(void)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_stop = true;
        g_wake.notify_all();
    }
    if (g_thread.joinable())
        g_thread.join();
}
