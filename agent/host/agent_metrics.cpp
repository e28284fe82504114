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
 * State: the writer's rounds (agent_rounds.cpp); started and stopped by the
 * main thread.
 */
#include <errno.h>
#include <stdlib.h>

#include <iterator>
#include <string>

#include "agent/host/agent_host.h"
#include "agent/host/config_keys.h"
#include "agent/host/ctl_prom.h"
#include "agent/host/host_os.h"
#include "agent/tavbase/tavbase.h"

namespace {

/* How long one round waits for the replies. */
constexpr int METRICS_ASK_MS = 5000;

struct metrics_config {
    std::string file; /* empty: off */
    long interval = 0;
    std::string warning; /* a value that was not taken */
};

agent_rounds g_rounds;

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

/* One round: the file written (or why not said, once while it lasts); the
 * milliseconds until the next. */
int64_t write_round(std::string *last_said)
{
    metrics_config c = read_config();
    std::string said;
    if (!c.warning.empty())
        said = c.warning;
    else if (!c.file.empty())
        said = "metrics: writing " + c.file + " every " + std::to_string(c.interval) + " s";
    std::string failed = c.file.empty() ? "" : write_once(c.file);
    if (!failed.empty())
        said = "metrics: " + failed;
    if (said != *last_said && !said.empty())
        host_say(failed.empty() ? LOG_INFO : LOG_WARNING, "%s", said.c_str());
    *last_said = said;
    return c.interval * 1000;
}

} // namespace

void metrics_start(void)
{
    /* What was said last, so that a lasting fault is said once. */
    rounds_start(&g_rounds, [last_said = std::string()]() mutable { return write_round(&last_said); });
}

void metrics_stop(void)
{
    rounds_stop(&g_rounds);
}
