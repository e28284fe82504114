/*
 * clt_netctl.cpp - clt-netctl, the command-line client of the agent:
 *   clt-netctl [--home DIR] REQUEST     (clt-netctl --help lists them)
 *
 * DIR is the agent's root or its bin folder, as for clt-net-agent; by
 * default the installation of this program.  Every request but tail is
 * sent as request lines over DIR/var/run/ipc.sock (on Windows the named
 * pipe of that path, ctl_os.h) on one connection, and the replies are read
 * until all have come.  tail reads the spool files instead.
 *
 * Exit status: 0 when the (last) reply's result code is 0, 1 for any other
 * result or a reply cut short, 2 for a usage error, a DIR that is no agent
 * root, or when no agent answers.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/host/agent_hdl.h"
#include "agent/host/ctl_format.h"
#include "agent/host/ctl_health.h"
#include "agent/host/ctl_os.h"
#include "agent/host/ctl_prom.h"
#include "agent/host/ctl_tail.h"
#include "agent/host/ctl_top.h"
#include "platform/home.h"

namespace {

/* How long to wait for the whole reply of a request that does not say
 * otherwise. */
constexpr int CTL_TIMEOUT_MS = 10000;
/* tail -n: more reports than this are not kept back (-n all streams). */
constexpr long TAIL_INITIAL_MAX = 100000;

const char *USAGE =
    "usage: clt-netctl [--home DIR] REQUEST\n"
    "Asks the running agent over its IPC socket, DIR/var/run/ipc.sock.\n"
    "  --home DIR        the agent's root (or its bin folder); default: the installation\n"
    "                    this program belongs to\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "Requests:\n"
    "  status [--json]   the health (ok, degraded or failed, and why), the agent (pid,\n"
    "                    uptime, paths, module state, switches), the capture source and\n"
    "                    its statistics, the spool and the collector (upl_hdl stats),\n"
    "                    then the module's own reply; exit status 1 unless the health\n"
    "                    is ok\n"
    "  stats [--json]    the module's statistics counters, then the spool's and the\n"
    "                    collector's (upload:)\n"
    "  stats --prometheus\n"
    "                    these and the capture's figures as Prometheus metrics\n"
    "  capture [--json]  the capture module's statistics (etw_hdl stats)\n"
    "  cmd N             a diagnostic command of the module.  Its output goes to the\n"
    "                    module's log, DIR/var/log/agent/clt_net/clt_net.log; the reply\n"
    "                    is only its result:\n"
    "                      0  dump g_net_cnt: connections counted per destination, and\n"
    "                         how many destinations reached their limit\n"
    "                      1  dump g_upl_time: connections reported lately (repeats of\n"
    "                         these are not reported again)\n"
    "                      2  print the process black list\n"
    "                      3  print the process white list\n"
    "                      5  nothing (answers recv_succ)\n"
    "                    any other N is answered \"result: 1 error cmd\"\n"
    "  reload            re-read the configuration, as SIGHUP does, and say what changed\n"
    "                    and what still needs a restart\n"
    "  config            the configuration in effect, file by file: each key's value and\n"
    "                    where it came from (file or default), and what its reader does\n"
    "                    with a value it does not take\n"
    "  restart-module    stop the module's worker and start it again (a few seconds)\n"
    "  tail [--json] [--kind 3|5] [-n N|all] [-f] [FILTER...]\n"
    "                    the reports of DIR/var/spool/upload2mgr/ (every segment) that\n"
    "                    pass the filters, oldest first, and exit: all of them, or the\n"
    "                    last N; -f then follows the spool like tail -F (the last 10\n"
    "                    first).  One line per report: time, event, process[pid], user,\n"
    "                    this host's side, -> out / <- in / <?> not known, the peer and\n"
    "                    its name; --json the report with its message decoded; --kind 3\n"
    "                    connections and listening ports only, 5 DNS queries only.\n"
    "                    Filters, all of them to pass: --pid N, --process NAME|GLOB,\n"
    "                    --user NAME|GLOB, --dest ADDR[/PREFIX], --port N (either side),\n"
    "                    --name GLOB (the DNS name), --direction out|in|listen,\n"
    "                    --since TIME, --until TIME (as journalctl: \"2027-01-02 10:00\",\n"
    "                    ISO 8601, \"today\", \"yesterday\", \"now\", \"-10min\", \"1h ago\")\n"
    "  top [--minutes N] [-d SECONDS] [-n ITERATIONS] [--json] [FILTER...]\n"
    "                    the most active processes (reports, distinct destinations and\n"
    "                    DNS names) and destinations of the spool's last N (10)\n"
    "                    minutes; -d refreshes like top, -n that many times; --json\n"
    "                    one object a refresh; the filters of tail but --direction\n"
    "Exit status: 0 the agent answered result 0; 1 another result; 2 usage error, no\n"
    "agent root, or no agent answers.  See clt-netctl(8) and clt-net-reports(5).\n";

int usage_error(const std::string &what)
{
    fprintf(stderr, "clt-netctl: %s (clt-netctl --help lists the requests)\n", what.c_str());
    return 2;
}

/* "cmd N" takes a signed 32-bit decimal only. */
bool valid_command_number(const char *text)
{
    if (!*text || *text == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    return !errno && !*end && v >= INT32_MIN && v <= INT32_MAX;
}

/* A request as the command line asked for it. */
struct ctl_request {
    std::string verb;
    std::vector<std::string> lines; /* request lines, without newlines */
    bool json = false;
    bool prometheus = false;
    int timeout_ms = CTL_TIMEOUT_MS;
    tail_options tail;
    top_options top;
};

/* The outbound port range of this host, for telling directions. */
port_range ephemeral_ports()
{
    port_range r;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    long lo, hi;
    if (f && fscanf(f, "%ld %ld", &lo, &hi) == 2 && lo > 0 && lo <= hi && hi <= 65535) {
        r.low = lo;
        r.high = hi;
    }
    if (f)
        fclose(f);
    return r;
}

/* A decimal in [LO, HI] (a fraction when FRACTION). */
bool parse_number(const std::string &text, double lo, double hi, bool fraction, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (errno || end == text.c_str() || *end || v < lo || v > hi ||
        (!fraction && text.find_first_not_of("0123456789") != std::string::npos))
        return false;
    *out = v;
    return true;
}

/* Runs REST through the filters of ctl_query.h and OWN, which takes one
 * option of its request at rest[*k] (moving *k past its value) and returns
 * 1, 0 for an option it does not know, or -1 with *why.  False with *why
 * on a usage error. */
template <typename Own>
bool parse_options(const std::vector<std::string> &rest, query_filter *filter, const char *known,
                   std::string *why, Own own)
{
    time_t now = time(nullptr);
    for (size_t k = 0; k < rest.size(); k++) {
        int taken = parse_filter_option(rest, &k, now, filter, why);
        if (taken == 0)
            taken = own(&k, k + 1 < rest.size());
        if (taken < 0)
            return false;
        if (taken == 0) {
            *why = known;
            return false;
        }
    }
    return true;
}

/* tail's options; false with *why on a usage error. */
bool parse_tail(const std::vector<std::string> &rest, tail_options *t, std::string *why)
{
    bool counted = false;
    auto own = [&](size_t *k, bool has_value) {
        const std::string &a = rest[*k];
        if (a == "--json") {
            t->json = true;
        } else if (a == "-f" || a == "--follow") {
            t->follow = true;
        } else if (a == "--kind" && has_value && (rest[*k + 1] == "3" || rest[*k + 1] == "5")) {
            t->show3 = rest[*k + 1] == "3";
            t->show5 = rest[++*k] == "5";
        } else if ((a == "-n" || a == "--lines") && has_value) {
            const std::string &n = rest[++*k];
            double v = -1;
            if (n != "all" && !parse_number(n, 0, TAIL_INITIAL_MAX, false, &v)) {
                *why = "-n takes 0 to " + std::to_string(TAIL_INITIAL_MAX) + " or all";
                return -1;
            }
            t->initial = (long)v;
            counted = true;
        } else {
            return 0;
        }
        return 1;
    };
    if (!parse_options(rest, &t->filter,
                       "tail takes --json, --kind 3|5, -n N|all, -f and the filters --pid, --process,\n"
                       "--user, --dest, --port, --name, --direction, --since, --until",
                       why, own))
        return false;
    if (t->follow && !t->filter.until.empty()) {
        *why = "--until ends what -f would follow: give one of them";
        return false;
    }
    /* As journalctl: every matching report, or with -f the last 10 first. */
    if (!counted)
        t->initial = t->follow ? 10 : -1;
    t->arrows = ctl_locale_utf8() ? k_arrows_utf8 : k_arrows_ascii;
    t->ephemeral = ephemeral_ports();
    return true;
}

/* top's options; false with *why on a usage error. */
bool parse_top(const std::vector<std::string> &rest, top_options *t, std::string *why)
{
    auto own = [&](size_t *k, bool has_value) {
        const std::string &a = rest[*k];
        double v;
        if (a == "--json") {
            t->json = true;
        } else if (a == "--minutes" && has_value) {
            if (!parse_number(rest[++*k], 1, 10080, false, &v)) {
                *why = "--minutes takes 1 to 10080";
                return -1;
            }
            t->minutes = (long)v;
        } else if (a == "-d" && has_value) {
            if (!parse_number(rest[++*k], 0.1, 3600, true, &v)) {
                *why = "-d takes 0.1 to 3600 seconds";
                return -1;
            }
            t->delay = v;
        } else if (a == "-n" && has_value) {
            if (!parse_number(rest[++*k], 1, 1000000, false, &v)) {
                *why = "-n takes 1 to 1000000 iterations";
                return -1;
            }
            t->iterations = (long)v;
        } else {
            return 0;
        }
        return 1;
    };
    if (!parse_options(rest, &t->filter,
                       "top takes --minutes N, -d SECONDS, -n ITERATIONS, --json and the filters of tail\n"
                       "but --direction",
                       why, own))
        return false;
    if (t->filter.has_direction) {
        *why = "top takes no --direction";
        return false;
    }
    /* -n without -d: that many refreshes, a second apart, as top -n does. */
    if (t->iterations > 0 && t->delay == 0)
        t->delay = t->iterations > 1 ? 1 : 0;
    return true;
}

/* Parses REQUEST and its options; false with *why on a usage error. */
bool parse_request(int argc, char **argv, int i, ctl_request *req, std::string *why)
{
    if (i >= argc) {
        *why = "no request";
        return false;
    }
    req->verb = argv[i++];
    const std::string &v = req->verb;
    std::vector<std::string> rest(argv + i, argv + argc);
    auto take_json = [&] {
        if (rest.size() == 1 && rest[0] == "--json")
            req->json = true;
        return rest.empty() || req->json;
    };
    if (v == "status" && take_json()) {
        req->lines = {AGENT_HDL_NAME " status", "etw_hdl stats", "upl_hdl stats", "clt_hdl status",
                      "clt_hdl stats"};
    } else if (v == "stats" && rest.size() == 1 && rest[0] == "--prometheus") {
        req->prometheus = true;
        req->lines.assign(std::begin(k_prom_requests), std::end(k_prom_requests));
    } else if (v == "stats" && take_json()) {
        req->lines = {"clt_hdl stats", "upl_hdl stats"};
    } else if (v == "capture" && take_json()) {
        req->lines = {"etw_hdl stats"};
    } else if (v == "cmd" && rest.size() == 1 && valid_command_number(rest[0].c_str())) {
        req->lines = {"clt_hdl cmd " + rest[0]};
    } else if (v == "reload" && rest.empty()) {
        req->lines = {AGENT_HDL_NAME " cmd " + std::to_string(AGENT_CMD_RELOAD)};
        req->timeout_ms = AGENT_CMD_MAX_WAIT_MS + CTL_TIMEOUT_MS;
    } else if (v == "config" && rest.empty()) {
        req->lines = {AGENT_HDL_NAME " cmd " + std::to_string(AGENT_CMD_CONFIG)};
        req->timeout_ms = AGENT_CMD_MAX_WAIT_MS + CTL_TIMEOUT_MS;
    } else if (v == "restart-module" && rest.empty()) {
        req->lines = {AGENT_HDL_NAME " cmd " + std::to_string(AGENT_CMD_RESTART_MODULE)};
        req->timeout_ms = AGENT_CMD_MAX_WAIT_MS + CTL_TIMEOUT_MS;
    } else if (v == "tail") {
        return parse_tail(rest, &req->tail, why);
    } else if (v == "top") {
        return parse_top(rest, &req->top, why);
    } else {
        *why = "unknown request or wrong arguments: " + v;
        return false;
    }
    return true;
}

/* Sends the request lines and reads their replies (ctl_os.h).  2 when no
 * agent answers (the reason printed), else 0 with the raw reply text;
 * *complete says whether all of it came in time. */
int exchange(const clt_agent_paths &paths, const ctl_request &req, std::string *reply,
             bool *complete)
{
    std::string text;
    for (const std::string &line : req.lines)
        text += line + "\n";
    std::string why;
    int rc = ctl_exchange(paths, text, req.lines.size(), req.timeout_ms, reply, complete, &why);
    if (rc != 0)
        fprintf(stderr, "clt-netctl: %s\n", why.c_str());
    return rc;
}

/* The exit status for one reply; says on stderr when it was cut short. */
int reply_status(const ipc_reply &r, bool complete)
{
    if (r.code < 0) {
        fprintf(stderr, "clt-netctl: %s\n", complete ? "the reply has no result line"
                                                     : "no complete reply in time");
        return 1;
    }
    return r.code == 0 ? 0 : 1;
}

/* The TEXT of "result: CODE TEXT". */
std::string result_text(const ipc_reply &r)
{
    size_t sp = r.result.find(' ', 8);
    return sp == std::string::npos ? "no answer" : r.result.substr(sp + 1);
}

std::string indented(const std::string &body)
{
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        size_t nl = body.find('\n', at);
        out += "  " + body.substr(at, nl == std::string::npos ? std::string::npos : nl - at) + "\n";
        at = nl == std::string::npos ? body.size() : nl + 1;
    }
    return out;
}

/* The object of a "key: value" reply, null when it did not answer 0. */
std::string reply_json(const ipc_reply &r)
{
    return r.code == 0 ? key_values_json(r.body) : "null";
}

/* The upload stand-in's part: its lines indented under "upload:", or why
 * there are none (an agent whose upload module has no "upl_hdl"). */
std::string upload_text(const ipc_reply &upload)
{
    if (upload.code == 0)
        return "upload:\n" + indented(upload.body);
    return "upload: no statistics (upl_hdl: " + result_text(upload) + ")\n";
}

/* {"window_s":60,"get_header_err":12,...,"spool_dropped":0}: the rise of
 * each counter within the window (window_s 0: since the agent started). */
std::string report_errors_json(const report_errors &r)
{
    std::string json = "{\"window_s\":" + std::to_string(r.window_s);
    for (int i = 0; i < WINDOW_KEYS; i++)
        json += ",\"" + std::string(k_window_keys[i]) + "\":" + std::to_string(r.counts[i]);
    return json + "}";
}

/* status: the health and its reasons first, then the host's part, the
 * capture module's, the upload stand-in's, and the module's own reply as
 * it came.  An agent without agent_hdl gives only the latter.  0 only when
 * healthy. */
int print_status(const std::vector<ipc_reply> &replies, bool complete, bool json)
{
    if (replies.size() < 4)
        return reply_status(replies.empty() ? ipc_reply() : replies.back(), complete);
    const ipc_reply none;
    const ipc_reply &agent = replies[0], &capture = replies[1], &upload = replies[2], &module = replies[3];
    if (agent.code != 0) {
        /* Not this agent's host: no health to judge, the module's reply alone. */
        printf("%s%s\n", module.body.c_str(), module.result.c_str());
        return reply_status(module, complete);
    }
    const ipc_reply &stats = replies.size() > 4 ? replies[4] : none;
    health_view health = judge_health({agent, capture, stats, upload});
    int rc = reply_status(module, complete);
    if (health.state != "ok")
        rc = 1;
    if (json) {
        std::string reasons;
        for (const std::string &r : health.reasons)
            reasons += (reasons.empty() ? "" : ",") + json_quote(r);
        printf("{\"health\":%s,\"reasons\":[%s],\"report_errors\":%s,\"agent\":%s,\"capture\":%s,"
               "\"upload\":%s,\"module\":{\"result\":%ld,\"reply\":%s,\"stats\":%s}}\n",
               json_quote(health.state).c_str(), reasons.c_str(),
               stats.code == 0 ? report_errors_json(health.recent).c_str() : "null", reply_json(agent).c_str(),
               reply_json(capture).c_str(), reply_json(upload).c_str(), module.code,
               json_quote(module.body + module.result).c_str(), reply_json(stats).c_str());
        return rc;
    }
    printf("health: %s\n", health.state.c_str());
    for (const std::string &r : health.reasons)
        printf("  %s\n", r.c_str());
    fputs(agent.body.c_str(), stdout);
    if (capture.code == 0)
        printf("capture:\n%s", indented(capture.body).c_str());
    else
        printf("capture: no statistics (etw_hdl: %s)\n", result_text(capture).c_str());
    fputs(upload_text(upload).c_str(), stdout);
    printf("clt_hdl status:\n");
    printf("%s%s\n", module.body.c_str(), module.result.c_str());
    return rc;
}

/* stats: the module's reply as it came, then the upload stand-in's lines;
 * with --json the module's counters with the upload's as "upload".  The
 * exit status is the module's. */
int print_stats(const std::vector<ipc_reply> &replies, bool complete, bool json)
{
    ipc_reply module = replies.empty() ? ipc_reply() : replies[0];
    ipc_reply upload = replies.size() > 1 ? replies[1] : ipc_reply();
    if (json && module.code == 0) {
        std::string counters = key_values_json(module.body);
        std::string up = upload.code == 0 ? key_values_json(upload.body) : "null";
        counters.pop_back(); /* the closing brace */
        printf("%s%s\"upload\":%s}\n", counters.c_str(), counters.size() > 1 ? "," : "", up.c_str());
    } else if (json) {
        fprintf(stderr, "clt-netctl: the agent answered: %s\n", module.result.c_str());
    } else {
        printf("%s%s\n", module.body.c_str(), module.result.c_str());
        if (upload.code == 0)
            fputs(upload_text(upload).c_str(), stdout);
    }
    return reply_status(module, complete);
}

/* The other requests: the reply as it came, or with --json its lines as an
 * object (a failure then said on stderr). */
int print_reply(const ctl_request &req, const clt_agent_paths &paths, const std::string &raw,
                bool complete)
{
    std::vector<ipc_reply> replies = split_replies(raw);
    if (req.verb == "status")
        return print_status(replies, complete, req.json);
    if (req.prometheus) {
        /* The capture and upload sets may be missing (an older agent);
         * the module's counters decide the exit status. */
        fputs(prometheus_text(replies).c_str(), stdout);
        return reply_status(replies.empty() ? ipc_reply() : replies[0], complete);
    }
    if (req.verb == "stats")
        return print_stats(replies, complete, req.json);
    ipc_reply r = replies.empty() ? ipc_reply() : replies.back();
    if (!req.json)
        fwrite(raw.data(), 1, raw.size(), stdout);
    else if (r.code == 0)
        printf("%s\n", key_values_json(r.body).c_str());
    else
        fprintf(stderr, "clt-netctl: the agent answered: %s\n", r.result.c_str());
    if (req.verb == "capture" && r.result == "result: 1 unknown handler")
        fprintf(stderr, "clt-netctl: the capture module of this agent answers no statistics "
                        "(no etw_hdl)\n");
    if (req.verb == "cmd" && r.code == 0 && req.lines[0] != "clt_hdl cmd 5")
        fprintf(stderr, "clt-netctl: the output went to %s/var/log/agent/clt_net/clt_net.log\n",
                paths.root);
    return reply_status(r, complete);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("clt-netctl %s\n", CLT_AGENT_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "--home") == 0 && i + 1 < argc && !dir)
            dir = argv[++i];
        else
            return usage_error(std::string("unknown option ") + argv[i]);
    }
    ctl_request req;
    std::string why;
    if (!parse_request(argc, argv, i, &req, &why))
        return usage_error(why);

    clt_agent_paths paths;
    if (clt_find_agent(dir, &paths) != 0) {
        fprintf(stderr, "clt-netctl: no agent root at %s: %s\n", dir ? dir : "the program's folder",
                strerror(errno));
        return 2;
    }
    if (req.verb == "tail" || req.verb == "top") {
        std::string spool = std::string(paths.root) + "/var/spool/upload2mgr";
        if (access(spool.c_str(), R_OK | X_OK) != 0 && errno == EACCES) {
            fprintf(stderr, "clt-netctl: cannot read %s: %s (the agent's files are private to the user it "
                            "runs as: run clt-netctl as that user or as root)\n",
                    spool.c_str(), strerror(errno));
            return 1;
        }
        char missing[CLT_PATH_MAX];
        if (clt_agent_missing(&paths, 0, missing, sizeof missing)) {
            fprintf(stderr, "clt-netctl: %s is not an agent root: %s is missing\n", paths.root,
                    missing);
            return 2;
        }
        req.tail.spool = req.top.spool = std::string(paths.root) + "/var/spool/upload2mgr";
        return req.verb == "tail" ? run_tail(req.tail) : run_top(req.top);
    }
    std::string raw;
    bool complete = false;
    int rc = exchange(paths, req, &raw, &complete);
    if (rc != 0)
        return rc;
    return print_reply(req, paths, raw, complete);
}
