/*
 * config_keys.cpp - the table of configuration keys and the reading by
 * it; see config_keys.h.  The stand-ins and the agent read through it; the
 * module's entries (clt_net.ini, server.ini) describe the module's own
 * reading.
 */
#include "agent/host/config_keys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

/* No blanks, no "+", nothing after the digits, within 64 bits. */
bool key_number(const std::string &text, long long *out)
{
    size_t digits = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() > 20 || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno)
        return false;
    *out = v;
    return true;
}

namespace {

constexpr long long kMax64 = 9223372036854775807LL;
constexpr long long kMin32 = -2147483648LL, kMax32 = 2147483647LL;
/* A key whose absence stops the module, which has no default for it. */
constexpr const char *kRequired = "without the key the module does not start";

} // namespace

#define NUM(file, sec, key, lo, hi, def, other, blank) \
    {file, sec, key, key_kind::number, lo, hi, "", def, key_otherwise::other, key_blank::blank, key_form::whole, nullptr}
#define NUM_NOTE(file, sec, key, lo, hi, def, note, other, blank) \
    {file, sec, key, key_kind::number, lo, hi, "", def, key_otherwise::other, key_blank::blank, key_form::whole, note}
/* A number the module reads itself, the way strtol(3) does. */
#define MODULE_NUM(file, sec, key, lo, hi, def, other, note) \
    {file, sec, key, key_kind::number, lo, hi, "", def, key_otherwise::other, key_blank::value, key_form::leading, note}
#define CHOICE(file, sec, key, choices, def, other, blank) \
    {file, sec, key, key_kind::choice, 0, 0, choices, def, key_otherwise::other, key_blank::blank, key_form::whole, nullptr}
#define TEXT(file, sec, key, def, blank) \
    {file, sec, key, key_kind::text, 0, 0, "", def, key_otherwise::fallback, key_blank::blank, key_form::whole, nullptr}

const config_key k_config_keys[] = {
    NUM("agent.ini", "agent", "init_interval", 1, 3600, "10", nearest, value),
    TEXT("agent.ini", "agent", "metrics_file", "", missing),
    NUM("agent.ini", "agent", "metrics_interval", 1, 3600, "15", fallback, value),
    CHOICE("cap_process.ini", "cap_process", "feed", "auto|ebpf|netlink|proc", "auto", fallback, missing),
    MODULE_NUM("clt_net.ini", "hash_conf", "net_cnt_hash_capacity", 10, 4096, "1024", previous, nullptr),
    MODULE_NUM("clt_net.ini", "hash_conf", "upl_time_hash_capacity", 10, 4096, "1024", previous, nullptr),
    MODULE_NUM("clt_net.ini", "hash_conf", "catch_net_cnt_max", 10, 8192, "1024", previous, nullptr),
    MODULE_NUM("clt_net.ini", "hash_conf", "upl_time_interval", 10, 86400, "600", previous, nullptr),
    MODULE_NUM("clt_net.ini", "hash_conf", "upl_time_clean", 10, 86400, "60", previous, nullptr),
    MODULE_NUM("clt_net.ini", "black_process", "cnt", 0, 100, "0", nearest, kRequired),
    TEXT("clt_net.ini", "black_process", "black_process_<i>", "", value),
    MODULE_NUM("clt_net.ini", "white_process", "cnt", 0, 100, "0", nearest, kRequired),
    TEXT("clt_net.ini", "white_process", "white_process_<i>", "", value),
    CHOICE("dns_client.ini", "dns_client", "live", "0|1", "1", fallback, missing),
    NUM("dns_client.ini", "dns_client", "ttl_floor", 0, 86400, "60", fallback, missing),
    CHOICE("etw.ini", "capture", "source", "auto|ebpf|netlink|replay", "auto", refused, missing),
    NUM("etw.ini", "capture", "poll_ms", 10, 60000, "200", refused, missing),
    TEXT("etw.ini", "capture", "replay_file", "var/cache/replay.txt", missing),
    CHOICE("etw.ini", "capture", "follow", "0|1", "0", refused, value),
    CHOICE("etw.ini", "capture", "backpressure", "0|1", "1", refused, missing),
    CHOICE("etw.ini", "capture", "netns", "all|own", "all", refused, missing),
    CHOICE("etw.ini", "capture", "accept_owner", "auto|syscall|listener", "auto", refused, missing),
    TEXT("host_state.ini", "host_state", "host_ip", "", value),
    TEXT("host_state.ini", "host_state", "host_uuid", "", value),
    TEXT("host_state.ini", "host_state", "ip_list", "", value),
    CHOICE("host_state.ini", "host_state", "fail", "0|1", "0", fallback, value),
    NUM("log.ini", "log", "level", 0, 3, "2", fallback, value),
    NUM("module_switch.ini", "switch", "valid", 0, 65535, "1", lenient, value),
    NUM("module_switch.ini", "switch", "layout", kMin32, kMax32, "0", lenient, value),
    NUM("module_switch.ini", "switch", "netinfo", 0, 65535, "1", lenient, value),
    NUM("module_switch.ini", "switch", "dns", 0, 65535, "1", lenient, value),
    NUM("module_switch.ini", "switch", "etw", 0, 65535, "1", lenient, value),
    TEXT("server.ini", "config", "addr", "", value),
    NUM("upload2mgr.ini", "upload", "result", kMin32, kMax32, "0", fallback, value),
    NUM("upload2mgr.ini", "spool", "max_bytes", 65536, kMax64, "268435456", fallback, value),
    NUM("upload2mgr.ini", "spool", "segment_bytes", 4096, kMax64, "16777216", fallback, value),
    NUM("upload2mgr.ini", "spool", "max_age", 0, 315360000, "604800", fallback, value),
    NUM("upload2mgr.ini", "spool", "min_free_bytes", 0, kMax64, "67108864", fallback, value),
    TEXT("upload2mgr.ini", "collector", "address", "", missing),
    NUM_NOTE("upload2mgr.ini", "collector", "port", 1, 65535, "514", "6514 with tls = 1", fallback, missing),
    CHOICE("upload2mgr.ini", "collector", "tls", "0|1", "0", fallback, missing),
    TEXT("upload2mgr.ini", "collector", "ca_file", "", missing),
    TEXT("upload2mgr.ini", "collector", "server_name", "", missing),
    NUM("upload2mgr.ini", "collector", "retry_max_ms", 100, 600000, "10000", fallback, missing),
};
const size_t k_config_key_count = sizeof k_config_keys / sizeof k_config_keys[0];

#undef NUM
#undef NUM_NOTE
#undef MODULE_NUM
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

/* The lenient rule: the leading number as strtol(3) reads it (0 when
 * none), kept in as many bits as the range is wide (16 or 32). */
long long lenient_number(const config_key &k, const std::string &text)
{
    long long v = strtoll(text.c_str(), nullptr, 10);
    unsigned long long width = (unsigned long long)k.max - (unsigned long long)k.min + 1;
    unsigned long long offset = ((unsigned long long)v - (unsigned long long)k.min) & (width - 1);
    return (long long)((unsigned long long)k.min + offset);
}

/* A number of K as its reader reads it; false when there is none. */
bool number_of(const config_key &k, const std::string &text, long long *out)
{
    if (k.form == key_form::whole)
        return key_number(text, out);
    long long v = strtoll(text.c_str(), nullptr, 10);
    *out = v > kMax32 ? kMax32 : v < kMin32 ? kMin32 : v;
    return true;
}

const char *lenient_bits(const config_key &k)
{
    return (unsigned long long)k.max - (unsigned long long)k.min + 1 == 1ull << 16 ? "16" : "32";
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

const config_key &config_key_of(const char *file, const char *section, const char *key)
{
    if (const config_key *k = find_config_key(file, section, key))
        return *k;
    fprintf(stderr, "config_keys: %s [%s] %s is read but not in the table of keys\n", file, section, key);
    abort();
}

bool key_missing(const config_key &k, const char *value)
{
    return !value || (!*value && k.blank == key_blank::missing);
}

key_reading key_read(const config_key &k, const char *value)
{
    key_reading r;
    r.text = k.fallback;
    if (key_missing(k, value)) {
        key_number(r.text, &r.number);
        return r;
    }
    std::string v = value;
    if (k.otherwise == key_otherwise::lenient && k.kind == key_kind::number) {
        r.number = lenient_number(k, v);
        r.text = std::to_string(r.number);
        r.taken = true;
        return r;
    }
    long long n = 0;
    bool number = k.kind == key_kind::number && number_of(k, v, &n);
    if (key_accepts(k, v)) {
        r.text = k.form == key_form::leading ? std::to_string(n) : v;
        key_number(r.text, &r.number);
        r.taken = true;
        return r;
    }
    if (k.otherwise == key_otherwise::nearest && number)
        r.text = std::to_string(n < k.min ? k.min : k.max);
    r.refused = k.otherwise == key_otherwise::refused;
    key_number(r.text, &r.number);
    return r;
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
    if (value.empty() && k.blank == key_blank::missing)
        return true;
    switch (k.kind) {
    case key_kind::number: {
        long long v = 0;
        return number_of(k, value, &v) && v >= k.min && v <= k.max;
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
    key_reading r = key_read(k, value.c_str());
    switch (k.otherwise) {
    case key_otherwise::nearest:
        return r.text + " is used";
    case key_otherwise::fallback:
        return r.text + " is used" + (k.default_note ? std::string(" (") + k.default_note + ")" : "");
    case key_otherwise::previous:
        return std::string("the module ignores it and keeps its previous value (") + k.fallback +
               " at a first start)";
    case key_otherwise::refused:
        return "capture does not start (clt-netctl status says why)";
    case key_otherwise::lenient:
        break;
    }
    return r.text + " is used (its leading number, kept as " + lenient_bits(k) + " bits)";
}

std::string key_problem(const config_key &k, const std::string &key, const std::string &value)
{
    if (key_accepts(k, value))
        return "";
    return std::string(k.file) + " [" + k.section + "] " + key + " = \"" + value + "\" is not " + key_range(k) +
           ": " + key_instead(k, value);
}
