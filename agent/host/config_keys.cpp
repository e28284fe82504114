/*
 * config_keys.cpp - the table of configuration keys; see config_keys.h.
 * The ranges are those of each key's reader (the agent, the module, the
 * stand-ins), which keep their own parsing.
 */
#include "agent/host/config_keys.h"

#include <errno.h>
#include <stdlib.h>

#include <vector>

namespace {

constexpr long long kMax64 = 9223372036854775807LL;
constexpr long long kMin32 = -2147483648LL, kMax32 = 2147483647LL;

} // namespace

#define NUM(file, sec, key, lo, hi, def, other) {file, sec, key, key_kind::number, lo, hi, "", def, key_otherwise::other}
#define CHOICE(file, sec, key, choices, def, other) {file, sec, key, key_kind::choice, 0, 0, choices, def, key_otherwise::other}
#define TEXT(file, sec, key, def) {file, sec, key, key_kind::text, 0, 0, "", def, key_otherwise::fallback}

const config_key k_config_keys[] = {
    NUM("agent.ini", "agent", "init_interval", 1, 3600, "10", nearest),
    TEXT("agent.ini", "agent", "metrics_file", ""),
    NUM("agent.ini", "agent", "metrics_interval", 1, 3600, "15", fallback),
    CHOICE("cap_process.ini", "cap_process", "feed", "auto|ebpf|netlink|proc", "auto", fallback),
    NUM("clt_net.ini", "hash_conf", "net_cnt_hash_capacity", 10, 4096, "1024", previous),
    NUM("clt_net.ini", "hash_conf", "upl_time_hash_capacity", 10, 4096, "1024", previous),
    NUM("clt_net.ini", "hash_conf", "catch_net_cnt_max", 10, 8192, "1024", previous),
    NUM("clt_net.ini", "hash_conf", "upl_time_interval", 10, 86400, "600", previous),
    NUM("clt_net.ini", "hash_conf", "upl_time_clean", 10, 86400, "60", previous),
    NUM("clt_net.ini", "black_process", "cnt", 0, 100, "0", nearest),
    TEXT("clt_net.ini", "black_process", "black_process_<i>", ""),
    NUM("clt_net.ini", "white_process", "cnt", 0, 100, "0", nearest),
    TEXT("clt_net.ini", "white_process", "white_process_<i>", ""),
    CHOICE("dns_client.ini", "dns_client", "live", "0|1", "1", fallback),
    NUM("dns_client.ini", "dns_client", "ttl_floor", 0, 86400, "60", fallback),
    CHOICE("etw.ini", "capture", "source", "auto|ebpf|netlink|replay", "auto", refused),
    NUM("etw.ini", "capture", "poll_ms", 10, 60000, "200", refused),
    TEXT("etw.ini", "capture", "replay_file", "var/cache/replay.txt"),
    CHOICE("etw.ini", "capture", "follow", "0|1", "0", refused),
    CHOICE("etw.ini", "capture", "backpressure", "0|1", "1", refused),
    CHOICE("etw.ini", "capture", "netns", "all|own", "all", refused),
    CHOICE("etw.ini", "capture", "accept_owner", "auto|syscall|listener", "auto", fallback),
    TEXT("host_state.ini", "host_state", "host_ip", ""),
    TEXT("host_state.ini", "host_state", "host_uuid", ""),
    TEXT("host_state.ini", "host_state", "ip_list", ""),
    CHOICE("host_state.ini", "host_state", "fail", "0|1", "0", fallback),
    NUM("log.ini", "log", "level", 0, 3, "2", fallback),
    NUM("module_switch.ini", "switch", "valid", 0, 65535, "1", lenient),
    NUM("module_switch.ini", "switch", "layout", kMin32, kMax32, "0", lenient),
    NUM("module_switch.ini", "switch", "netinfo", 0, 65535, "1", lenient),
    NUM("module_switch.ini", "switch", "dns", 0, 65535, "1", lenient),
    NUM("module_switch.ini", "switch", "etw", 0, 65535, "1", lenient),
    TEXT("server.ini", "config", "addr", ""),
    NUM("upload2mgr.ini", "upload", "result", kMin32, kMax32, "0", fallback),
    NUM("upload2mgr.ini", "spool", "max_bytes", 65536, kMax64, "268435456", fallback),
    NUM("upload2mgr.ini", "spool", "segment_bytes", 4096, kMax64, "16777216", fallback),
    NUM("upload2mgr.ini", "spool", "max_age", 0, 315360000, "604800", fallback),
    NUM("upload2mgr.ini", "spool", "min_free_bytes", 0, kMax64, "67108864", fallback),
    TEXT("upload2mgr.ini", "collector", "address", ""),
    NUM("upload2mgr.ini", "collector", "port", 1, 65535, "514", lenient),
    CHOICE("upload2mgr.ini", "collector", "tls", "0|1", "0", fallback),
    TEXT("upload2mgr.ini", "collector", "ca_file", ""),
    TEXT("upload2mgr.ini", "collector", "server_name", ""),
    NUM("upload2mgr.ini", "collector", "retry_max_ms", 100, 600000, "10000", fallback),
};
const size_t k_config_key_count = sizeof k_config_keys / sizeof k_config_keys[0];

#undef NUM
#undef CHOICE
#undef TEXT

namespace {

/* KEY as the table names it: list items as NAME_<i>. */
bool key_matches(const char *pattern, const std::string &key)
{
    std::string p = pattern;
    const std::string item = "_<i>";
    if (p.size() < item.size() || p.compare(p.size() - item.size(), item.size(), item) != 0)
        return p == key;
    std::string stem = p.substr(0, p.size() - item.size() + 1);
    if (key.size() <= stem.size() || key.compare(0, stem.size(), stem) != 0)
        return false;
    return key.find_first_not_of("0123456789", stem.size()) == std::string::npos;
}

bool parse_number(const std::string &text, long long *out)
{
    if (text.empty() || text.size() > 20)
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end || end == text.c_str())
        return false;
    *out = v;
    return true;
}

std::vector<std::string> choices_of(const config_key &k)
{
    std::vector<std::string> out;
    std::string all = k.choices;
    for (size_t at = 0; at <= all.size();) {
        size_t bar = all.find('|', at);
        if (bar == std::string::npos)
            bar = all.size();
        out.push_back(all.substr(at, bar - at));
        at = bar + 1;
    }
    return out;
}

} // namespace

const config_key *find_config_key(const std::string &file, const std::string &section, const std::string &key)
{
    for (size_t i = 0; i < k_config_key_count; i++) {
        const config_key &k = k_config_keys[i];
        if (file == k.file && section == k.section && key_matches(k.key, key))
            return &k;
    }
    return nullptr;
}

std::string key_range(const config_key &k)
{
    switch (k.kind) {
    case key_kind::number:
        if (k.max == kMax64)
            return std::to_string(k.min) + " or more";
        return std::to_string(k.min) + " to " + std::to_string(k.max);
    case key_kind::choice: {
        std::vector<std::string> c = choices_of(k);
        std::string out;
        for (size_t i = 0; i < c.size(); i++)
            out += (i == 0 ? "" : i + 1 == c.size() ? " or " : ", ") + c[i];
        return out;
    }
    case key_kind::text:
        break;
    }
    return "any text";
}

bool key_accepts(const config_key &k, const std::string &value)
{
    switch (k.kind) {
    case key_kind::number: {
        long long v = 0;
        return parse_number(value, &v) && v >= k.min && v <= k.max;
    }
    case key_kind::choice:
        for (const std::string &c : choices_of(k))
            if (c == value)
                return true;
        return false;
    case key_kind::text:
        break;
    }
    return true;
}

std::string key_instead(const config_key &k, const std::string &value)
{
    switch (k.otherwise) {
    case key_otherwise::nearest: {
        long long v = 0;
        if (parse_number(value, &v))
            return std::to_string(v < k.min ? k.min : k.max) + " is used";
        return std::string(k.fallback) + " is used";
    }
    case key_otherwise::fallback:
        return std::string(k.fallback) + " is used";
    case key_otherwise::previous:
        return std::string("the module ignores it and keeps its previous value (") + k.fallback +
               " at a first start)";
    case key_otherwise::refused:
        return "capture does not start (clt-netctl status says why)";
    case key_otherwise::lenient:
        break;
    }
    return "its reader takes what it can of it";
}

std::string key_problem(const config_key &k, const std::string &key, const std::string &value)
{
    if (key_accepts(k, value))
        return "";
    return std::string(k.file) + " [" + k.section + "] " + key + " = \"" + value + "\" is not " + key_range(k) +
           ": " + key_instead(k, value);
}
