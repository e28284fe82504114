/*
 * agent_reload.cpp - the host's configuration reload (SIGHUP, clt-netctl
 * reload): what it re-reads, what it applies, and what it says.
 *
 * The host applies what it owns: the log level (config/log.ini), its own
 * init_interval (config/agent.ini) and a refill of the switch block
 * (config/module_switch.ini, which the switch module also polls every
 * 200 ms).  The host-state and upload modules look at their files at every
 * report and need nothing.  The rest is read once by its owner: clt_net.ini,
 * etw.ini, cap_process.ini and the pipelines' netinfo/dns flags at each start of the
 * module's worker, server.ini and dns_client.ini once per process.
 *
 * To say what changed, the host keeps a picture of every .ini file of config/
 * ("[section] key" -> value, read the way the base library reads them) as it
 * is in effect, and compares it with a fresh one: a file that is read now or
 * at the next report is in effect as soon as a reload saw it; one read when
 * the module's worker starts, as the worker last started; one read once per
 * process, as the agent started.  So a change stays announced until it
 * takes effect, and a file restored before then is no change.  The picture
 * serves only the messages and clt-netctl config: each owner reads its file
 * itself, by the same table of keys (config_keys.h) but for the module's
 * own files.  Values the table does not take are named at start and at
 * every reload, with the range and what is used instead.
 *
 * State: the picture, owned by the main thread; g_init_interval, written
 * by the main thread and read by the IPC thread for the status.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/host/agent_host.h"
#include "agent/host/config_keys.h"
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_reload.h"

std::atomic<long> g_init_interval{10};

namespace {

/* A configuration file bigger than this is not pictured (the base library
 * refuses big files too); the message says so. */
const off_t PICTURE_FILE_MAX = 1024 * 1024;
/* A value longer than this is shortened in the message. */
const size_t SHOWN_VALUE_MAX = 80;

/* file name -> ("[section] key" -> value); a file that cannot be read has
 * the one key "" with the reason. */
typedef std::map<std::string, std::string> file_picture;
typedef std::map<std::string, file_picture> config_picture;

config_picture g_in_effect;

/* When a change of FILE (and KEY, "[section] key") takes effect. */
enum effect { EFFECT_NOW, EFFECT_NEXT_REPORT, EFFECT_ETW_SWITCH, EFFECT_SWITCH,
              EFFECT_MODULE_START, EFFECT_AGENT_START, EFFECT_NOBODY };

struct effect_rule {
    const char *file;
    const char *key; /* null: every key of the file */
    effect when;
};

const effect_rule EFFECT_RULES[] = {
    {"agent.ini", nullptr, EFFECT_NOW},
    {"log.ini", nullptr, EFFECT_NOW},
    {"module_switch.ini", "[switch] etw", EFFECT_ETW_SWITCH},
    {"module_switch.ini", nullptr, EFFECT_SWITCH},
    {"host_state.ini", nullptr, EFFECT_NEXT_REPORT},
    {"upload2mgr.ini", nullptr, EFFECT_NEXT_REPORT},
    {"etw.ini", nullptr, EFFECT_MODULE_START},
    {"cap_process.ini", nullptr, EFFECT_MODULE_START},
    {"clt_net.ini", nullptr, EFFECT_MODULE_START},
    {"server.ini", nullptr, EFFECT_AGENT_START},
    {"dns_client.ini", nullptr, EFFECT_AGENT_START},
};

effect effect_of(const std::string &file, const std::string &key)
{
    for (const effect_rule &r : EFFECT_RULES)
        if (file == r.file && (!r.key || key == r.key))
            return r.when;
    return EFFECT_NOBODY;
}

const char *effect_text(effect e)
{
    switch (e) {
    case EFFECT_NOW:
        return "in effect now";
    case EFFECT_NEXT_REPORT:
        return "in effect from the next report, within 100 ms";
    case EFFECT_ETW_SWITCH:
        return "noted by the module within 5 s: a value that is not 0 enables capture, 0 stops "
               "the capture that runs";
    case EFFECT_SWITCH:
        return "in effect now for stopping and starting the module; the running module keeps "
               "its choice of reports until clt-netctl restart-module";
    case EFFECT_MODULE_START:
        return "takes effect at clt-netctl restart-module";
    case EFFECT_AGENT_START:
        return "takes effect when the agent is restarted";
    case EFFECT_NOBODY:
        break;
    }
    return "no part of this agent reads it";
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

/* The file's text, or false with the reason.  Non-blocking and checked to
 * be a regular file before it is read, so a FIFO cannot hold the host. */
bool read_small_file(const std::string &path, std::string *text, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        ok = false, *why = "not a regular file";
    else if (st.st_size > PICTURE_FILE_MAX)
        ok = false, *why = "bigger than 1 MiB";
    text->clear();
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false, *why = strerror(errno);
        if (n <= 0)
            break;
        text->append(buf, (size_t)n);
        if ((off_t)text->size() > PICTURE_FILE_MAX)
            ok = false, *why = "bigger than 1 MiB";
    }
    close(fd);
    return ok;
}

/* "[section]" lines, "key = value" lines, ';' and '#' comment lines, the
 * last of a repeated key winning, keys before any section ignored. */
file_picture picture_text(const std::string &text)
{
    file_picture p;
    std::string section;
    bool in_section = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = trim(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close != std::string::npos) {
                section = trim(line.substr(1, close - 1));
                in_section = true;
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || !in_section)
            continue;
        p["[" + section + "] " + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return p;
}

config_picture take_picture(void)
{
    config_picture pic;
    std::string dir = g_agent.root + "/config";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return pic;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ini") != 0)
            continue;
        std::string text, why;
        if (read_small_file(dir + "/" + name, &text, &why))
            pic[name] = picture_text(text);
        else
            pic[name] = file_picture{{"", "unreadable: " + why}};
    }
    closedir(d);
    return pic;
}

std::string shown(const std::string &value)
{
    if (value.size() <= SHOWN_VALUE_MAX)
        return "\"" + value + "\"";
    return "\"" + value.substr(0, SHOWN_VALUE_MAX) + "...\"";
}

/* One entry per changed key: "etw.ini [capture] poll_ms "200" -> "20" (when)". */
void describe_file(const std::string &file, const file_picture &was, const file_picture &now,
                   std::vector<std::string> *changes, std::set<std::string> *module_files,
                   std::set<std::string> *agent_files)
{
    std::map<std::string, std::pair<const std::string *, const std::string *>> keys;
    for (const auto &[k, v] : was)
        keys[k].first = &v;
    for (const auto &[k, v] : now)
        keys[k].second = &v;
    for (const auto &[key, vals] : keys) {
        const std::string *a = vals.first, *b = vals.second;
        if (a && b && *a == *b)
            continue;
        std::string what = file + (key.empty() ? "" : " " + key);
        if (a && b)
            what += " " + shown(*a) + " -> " + shown(*b);
        else if (b)
            what += key.empty() ? " " + *b : " = " + shown(*b) + " (new)";
        else
            what += key.empty() ? " readable again" : " removed (was " + shown(*a) + ")";
        effect e = effect_of(file, key);
        changes->push_back(what + " (" + effect_text(e) + ")");
        if (e == EFFECT_MODULE_START || e == EFFECT_SWITCH)
            module_files->insert(file);
        if (e == EFFECT_AGENT_START)
            agent_files->insert(file);
    }
}

std::string joined(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string describe_changes(const config_picture &was, const config_picture &now)
{
    std::vector<std::string> changes;
    std::set<std::string> module_files, agent_files, files;
    for (const auto &f : was)
        files.insert(f.first);
    for (const auto &f : now)
        files.insert(f.first);
    static const file_picture none;
    for (const std::string &f : files) {
        auto a = was.find(f), b = now.find(f);
        describe_file(f, a == was.end() ? none : a->second, b == now.end() ? none : b->second,
                      &changes, &module_files, &agent_files);
    }
    std::string text;
    for (const std::string &c : changes)
        text += (text.empty() ? "" : "; ") + c;
    if (text.empty())
        text = "nothing changed in " + g_agent.root + "/config";
    text += ".";
    if (!module_files.empty())
        text += " Run clt-netctl restart-module for: " + joined(module_files) + ".";
    if (!agent_files.empty())
        text += " Restart the agent for: " + joined(agent_files) + ".";
    return text;
}

/* agent.ini [agent] init_interval by the table of keys: a number out of
 * range is the nearest limit, no number the default; either is said. */
long read_init_interval(void)
{
    const config_key &k = config_key_of("agent.ini", "agent", "init_interval");
    char path[512];
    ini_file *ini = dirutils_path_transform("@/../config/agent.ini", path, sizeof path) == 0 ? ini_file_load(path)
                                                                                             : nullptr;
    const char *text = ini ? ini_file_get(ini, "agent", "init_interval") : nullptr;
    key_reading r = key_read(k, text);
    long long written = 0;
    if (r.taken || !text)
        ;
    else if (!key_number(text, &written))
        host_say(LOG_WARNING, "%s: init_interval \"%s\" is not a number, using %s", path, text, r.text.c_str());
    else
        host_say(LOG_WARNING, "%s: init_interval %lld is not %lld to %lld, using %s", path, written, k.min, k.max,
                 r.text.c_str());
    if (ini)
        ini_file_free(ini);
    return (long)r.number;
}

/* "[section] key" apart. */
bool split_key(const std::string &pictured, std::string *section, std::string *key)
{
    size_t close = pictured.find("] ");
    if (pictured.empty() || pictured[0] != '[' || close == std::string::npos)
        return false;
    *section = pictured.substr(1, close - 1);
    *key = pictured.substr(close + 2);
    return true;
}

/* Every value of PIC that its key's reader does not take. */
std::vector<std::string> values_not_taken(const config_picture &pic)
{
    std::vector<std::string> out;
    for (const auto &[file, keys] : pic)
        for (const auto &[pictured, value] : keys) {
            std::string section, key;
            if (!split_key(pictured, &section, &key))
                continue;
            const config_key *k = find_config_key(file, section, key);
            std::string problem = k ? key_problem(*k, key, value) : "";
            if (!problem.empty())
                out.push_back(problem);
        }
    return out;
}

/* Says each value not taken at warning level; the sentences joined. */
std::string say_values_not_taken(const config_picture &pic)
{
    std::string text;
    for (const std::string &p : values_not_taken(pic)) {
        host_say(LOG_WARNING, "%s", p.c_str());
        text += (text.empty() ? "" : "; ") + p;
    }
    return text;
}

/* Whether a file is in effect once a reload has seen it. */
bool read_while_running(const std::string &file)
{
    effect e = effect_of(file, "");
    return e == EFFECT_NOW || e == EFFECT_NEXT_REPORT || e == EFFECT_SWITCH || e == EFFECT_ETW_SWITCH;
}

/* Takes NOW's files that WANTED picks into the picture in effect. */
template <class Pick> void take_in_effect(const config_picture &now, Pick wanted)
{
    for (auto it = g_in_effect.begin(); it != g_in_effect.end();)
        it = wanted(it->first) && !now.count(it->first) ? g_in_effect.erase(it) : std::next(it);
    for (const auto &[file, keys] : now)
        if (wanted(file))
            g_in_effect[file] = keys;
}

} // namespace

void reload_start(void)
{
    tavbase_reload_log_level(nullptr);
    g_init_interval.store(read_init_interval());
    g_in_effect = take_picture();
    say_values_not_taken(g_in_effect);
}

void reload_module_started(void)
{
    take_in_effect(take_picture(), [](const std::string &file) {
        return effect_of(file, "") == EFFECT_MODULE_START;
    });
}

std::string reload_config(const std::string &cause)
{
    int level = tavbase_reload_log_level(nullptr);
    g_init_interval.store(read_init_interval());
    module_switches_reload();
    config_picture now = take_picture();
    std::string changes = describe_changes(g_in_effect, now);
    take_in_effect(now, read_while_running);
    std::string not_taken = say_values_not_taken(now);

    char state[256];
    snprintf(state, sizeof state, " Now: log level %d, init_interval %ld s, switches %s.", level,
             g_init_interval.load(), module_switches_text().c_str());
    std::string text = "reload (" + cause + "): " + changes +
                       (not_taken.empty() ? "" : " Not taken: " + not_taken + ".") + state +
                       " Read only when the module starts (clt-netctl restart-module): "
                       "clt_net.ini, etw.ini and the netinfo/dns choice of reports; only when "
                       "the agent starts: server.ini, dns_client.ini.";
    host_say(LOG_INFO, "%s", text.c_str());
    return text;
}

std::string config_in_effect(void)
{
    config_picture files = take_picture();
    std::set<std::string> names;
    for (size_t i = 0; i < k_config_key_count; i++)
        names.insert(k_config_keys[i].file);
    for (const auto &f : g_in_effect)
        names.insert(f.first);
    std::string out;
    for (const std::string &file : names) {
        out += file + " (" + effect_text(effect_of(file, "")) + "):\n";
        auto in = g_in_effect.find(file);
        static const file_picture none;
        const file_picture &effect = in == g_in_effect.end() ? none : in->second;
        auto unread = effect.find("");
        if (unread != effect.end())
            out += "  " + unread->second + "\n";
        std::set<std::string> shown_keys;
        /* The table's keys first, in its order, then what only the file has. */
        for (size_t i = 0; i < k_config_key_count; i++) {
            const config_key &k = k_config_keys[i];
            if (file != k.file || std::string(k.key).find("_<i>") != std::string::npos)
                continue;
            std::string pictured = "[" + std::string(k.section) + "] " + k.key;
            shown_keys.insert(pictured);
            auto v = effect.find(pictured);
            std::string note = k.default_note ? std::string("; ") + k.default_note : "";
            if (v == effect.end()) {
                out += "  " + pictured + " = " + shown(k.fallback) + " (default" + note + ")\n";
                continue;
            }
            if (key_missing(k, v->second.c_str())) {
                out += "  " + pictured + " = " + shown(k.fallback) + " (default" + note +
                       "; the file's value is empty)\n";
                continue;
            }
            std::string problem = key_problem(k, k.key, v->second);
            /* A number the module reads by its leading digits: the one it uses. */
            key_reading r = key_read(k, v->second.c_str());
            std::string read_as = problem.empty() && r.text != v->second ? ": " + r.text : "";
            out += "  " + pictured + " = " + shown(v->second) + " (file" + read_as +
                   (problem.empty() ? "" : "; not " + key_range(k) + ": " + key_instead(k, v->second)) + ")\n";
        }
        for (const auto &[pictured, value] : effect) {
            if (pictured.empty() || shown_keys.count(pictured))
                continue;
            std::string section, key;
            const config_key *k = split_key(pictured, &section, &key) ? find_config_key(file, section, key) : nullptr;
            std::string note = k ? key_problem(*k, key, value) : "no part of this agent reads it";
            if (k && !note.empty())
                note = "not " + key_range(*k) + ": " + key_instead(*k, value);
            out += "  " + pictured + " = " + shown(value) + " (file" + (note.empty() ? "" : "; " + note) + ")\n";
        }
        auto fresh = files.find(file);
        bool same = fresh == files.end() ? in == g_in_effect.end() : in != g_in_effect.end() && fresh->second == in->second;
        if (!same)
            out += "  the file differs from what is in effect: clt-netctl reload says what and when it takes effect\n";
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
