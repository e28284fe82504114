/*
 * ctl_top.cpp - clt-netctl top; see ctl_top.h.
 *
 * Each refresh reads the window again from the spool: the reports are the
 * truth and the agent keeps no summary of its own.  Rotated segments last
 * written before the window are not opened, and a line outside it is left
 * by its record_time, read from the raw text, before it is decoded.  The
 * DNS reports (5.jsonl) are read first, so a connection's destination has
 * its name when the connection is counted.
 */
#include "agent/host/ctl_top.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "agent/host/ctl_format.h"
#include "agent/host/ctl_os.h"
#include "agent/host/ctl_spool.h"

namespace {

/* A segment written this long before the window may still hold reports
 * of it (record_time is taken before the write). */
constexpr int64_t TOP_SEGMENT_SLACK_S = 60;

struct process_counts {
    top_process p;
    std::set<std::string> destinations, names;
};

struct destination_counts {
    top_destination d;
    std::set<std::string> processes;
};

/* record_time from the raw line, or empty. */
std::string_view line_time(std::string_view line)
{
    static const char key[] = "record_time\\\":\\\"";
    const char *at = ctl_find(line.data(), line.size(), key, sizeof key - 1);
    if (!at || (size_t)(line.data() + line.size() - at) < sizeof key - 1 + 19)
        return {};
    return std::string_view(at + sizeof key - 1, 19);
}

bool in_window(std::string_view t, const std::string &since, const std::string &until)
{
    return !t.empty() && t >= since && (until.empty() || t <= until);
}

std::string process_key(const report_fields &r)
{
    return r.process + '\n' + std::to_string(r.pid) + '\n' + r.user;
}

/* Calls EACH for every report of KIND in the window that passes the filter. */
template <typename Each>
void read_kind(const top_options &o, const std::string &since, const std::string &until,
               time_t window_start, const char *kind, Each each)
{
    segment_reader reader(o.spool, kind, (int64_t)window_start - TOP_SEGMENT_SLACK_S);
    const char *line;
    size_t len;
    while (reader.next(&line, &len)) {
        if (!in_window(line_time(std::string_view(line, len)), since, until))
            continue;
        report_fields r;
        if (decode_report(std::string(line, len), &r))
            each(r);
    }
}

/* Text cut to WIDTH with '~' as its last character when it is longer. */
std::string cut(const std::string &s, size_t width)
{
    if (s.size() <= width)
        return s;
    return s.substr(0, width - 1) + "~";
}

template <typename T, typename Less> std::vector<T> sorted(std::vector<T> v, Less less)
{
    std::sort(v.begin(), v.end(), less);
    return v;
}

} // namespace

top_summary top_read(const top_options &o, time_t now)
{
    top_summary s;
    time_t start = now - o.minutes * 60;
    if (!o.filter.since.empty()) {
        s.since = o.filter.since;
    } else {
        s.since = local_time_text(start);
    }
    s.until = o.filter.until.empty() ? local_time_text(now) : o.filter.until;
    std::string until = o.filter.until; /* empty: up to whatever is there */
    /* Segments are skipped by their time of writing: the earlier of the
     * two starts decides when --since names one. */
    time_t since_t = start;
    if (!o.filter.since.empty())
        since_t = 0;

    std::map<std::string, std::string> ip_names;
    std::map<std::string, process_counts> procs;
    read_kind(o, s.since, until, since_t, "5", [&](const report_fields &r) {
        if (r.event_id != "DNS_QUERY" || r.query_name.empty())
            return;
        ip_names[r.query_results] = r.query_name;
        if (!query_matches(o.filter, r, report_direction::unknown, r.query_name))
            return;
        process_counts &p = procs[process_key(r)];
        p.names.insert(r.query_name);
    });
    std::map<std::string, destination_counts> dests;
    read_kind(o, s.since, until, since_t, "3", [&](const report_fields &r) {
        auto name = ip_names.find(r.dst_ip);
        const std::string &n = name == ip_names.end() ? std::string() : name->second;
        if (!query_matches(o.filter, r, report_direction::unknown, n))
            return;
        s.reports++;
        std::string key = process_key(r);
        process_counts &p = procs[key];
        p.p.process = r.process;
        p.p.pid = r.pid;
        p.p.user = r.user;
        p.p.reports++;
        if (r.event_id != "NETWORK_CONNECTION")
            return;
        p.destinations.insert(r.dst);
        destination_counts &d = dests[r.dst];
        d.d.destination = r.dst;
        d.d.name = n;
        d.d.reports++;
        d.processes.insert(key);
    });
    for (auto &[key, p] : procs) {
        if (p.p.reports == 0)
            continue; /* DNS reports only: their connection is outside the window */
        p.p.destinations = (long)p.destinations.size();
        p.p.names = (long)p.names.size();
        s.processes.push_back(p.p);
    }
    for (auto &[key, d] : dests) {
        d.d.processes = (long)d.processes.size();
        s.destinations.push_back(d.d);
    }
    s.processes = sorted(s.processes, [](const top_process &a, const top_process &b) {
        if (a.reports != b.reports)
            return a.reports > b.reports;
        if (a.destinations != b.destinations)
            return a.destinations > b.destinations;
        return a.process != b.process ? a.process < b.process : a.pid < b.pid;
    });
    s.destinations = sorted(s.destinations, [](const top_destination &a, const top_destination &b) {
        if (a.reports != b.reports)
            return a.reports > b.reports;
        if (a.processes != b.processes)
            return a.processes > b.processes;
        return a.destination < b.destination;
    });
    return s;
}

std::string top_text(const top_summary &s, size_t rows, size_t width)
{
    width = std::max<size_t>(width, 80);
    char line[512];
    std::string out;
    snprintf(line, sizeof line, "since %s: %ld reports, %zu processes, %zu destinations\n\n",
             s.since.c_str(), s.reports, s.processes.size(), s.destinations.size());
    out += cut(line, width - 1) + (strlen(line) > width - 1 ? "\n\n" : "");
    /* 24 + 1 + 7 + 1 + 16 + 1 + 8 + 1 + 6 + 1 + 6 = 72 columns */
    snprintf(line, sizeof line, "%-24s %7s %-16s %8s %6s %6s\n", "PROCESS", "PID", "USER", "REPORTS",
             "DESTS", "NAMES");
    out += line;
    for (size_t i = 0; i < s.processes.size() && i < rows; i++) {
        const top_process &p = s.processes[i];
        snprintf(line, sizeof line, "%-24s %7lld %-16s %8ld %6ld %6ld\n", cut(p.process, 24).c_str(),
                 p.pid, cut(p.user, 16).c_str(), p.reports, p.destinations, p.names);
        out += line;
    }
    /* 30 + 1 + 8 + 1 + 6 + 1 = 47 columns, the name in the rest */
    size_t name_width = width - 47 - 1;
    snprintf(line, sizeof line, "\n%-30s %8s %6s %s\n", "DESTINATION", "REPORTS", "PROCS", "NAME");
    out += line;
    for (size_t i = 0; i < s.destinations.size() && i < rows; i++) {
        const top_destination &d = s.destinations[i];
        snprintf(line, sizeof line, "%-30s %8ld %6ld %s\n", cut(d.destination, 30).c_str(), d.reports,
                 d.processes, cut(d.name, name_width).c_str());
        out += line;
    }
    return out;
}

std::string top_json(const top_summary &s, size_t rows)
{
    std::string out = "{\"since\":" + json_quote(s.since) + ",\"until\":" + json_quote(s.until) +
                      ",\"reports\":" + std::to_string(s.reports) + ",\"processes\":[";
    for (size_t i = 0; i < s.processes.size() && i < rows; i++) {
        const top_process &p = s.processes[i];
        out += std::string(i ? "," : "") + "{\"process\":" + json_quote(p.process) +
               ",\"pid\":" + std::to_string(p.pid) + ",\"user\":" + json_quote(p.user) +
               ",\"reports\":" + std::to_string(p.reports) +
               ",\"destinations\":" + std::to_string(p.destinations) +
               ",\"names\":" + std::to_string(p.names) + "}";
    }
    out += "],\"destinations\":[";
    for (size_t i = 0; i < s.destinations.size() && i < rows; i++) {
        const top_destination &d = s.destinations[i];
        out += std::string(i ? "," : "") + "{\"destination\":" + json_quote(d.destination) +
               ",\"reports\":" + std::to_string(d.reports) +
               ",\"processes\":" + std::to_string(d.processes) + ",\"name\":" + json_quote(d.name) + "}";
    }
    return out + "]}";
}

int run_top(const top_options &o)
{
    bool live = o.delay > 0;
    bool clear = live && !o.json && ctl_output_is_terminal();
    for (long i = 0; o.iterations < 0 || i < o.iterations; i++) {
        if (i > 0) {
            timespec ts{(time_t)o.delay, (long)((o.delay - (double)(time_t)o.delay) * 1e9)};
            nanosleep(&ts, nullptr);
        }
        top_summary s = top_read(o, time(nullptr));
        std::string text = o.json ? top_json(s, o.rows) + "\n" : top_text(s, o.rows, ctl_output_columns());
        if (clear)
            text = "\033[H\033[2J" + text;
        else if (live && !o.json && i > 0)
            text = "\n" + text;
        fputs(text.c_str(), stdout);
        if (fflush(stdout) != 0 || ferror(stdout) || ctl_output_closed())
            return 1;
        if (!live)
            break;
    }
    return 0;
}
