/*
 * config_values.h - the values a test of a configuration reader tries for
 * a key of the table of keys (agent/host/config_keys.h), and the line that
 * writes one.
 */
#ifndef CLT_TEST_CONFIG_VALUES_H
#define CLT_TEST_CONFIG_VALUES_H

#include <limits.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/host/config_keys.h"

/* None, empty, no number, the range's edges and one step past them, each
 * choice and one that is none. */
inline std::vector<std::optional<std::string>> config_values_for(const config_key &k)
{
    std::vector<std::optional<std::string>> out = {std::nullopt, "", "x1", "1x"};
    if (k.kind == key_kind::number) {
        for (long long v : {k.min, k.max})
            out.push_back(std::to_string(v));
        if (k.min > LLONG_MIN)
            out.push_back(std::to_string(k.min - 1));
        if (k.max < LLONG_MAX)
            out.push_back(std::to_string(k.max + 1));
        out.push_back("99999999999999999999");
    }
    if (k.kind == key_kind::choice) {
        std::string all = std::string(k.choices) + "|";
        for (size_t at = 0, bar; (bar = all.find('|', at)) != std::string::npos; at = bar + 1)
            out.push_back(all.substr(at, bar - at));
        out.push_back("bogus");
    }
    if (k.kind == key_kind::text)
        out.push_back("text-a");
    return out;
}

/* "key = value\n", or nothing for a missing key. */
inline std::string config_line(const char *key, const std::optional<std::string> &value)
{
    return value ? std::string(key) + " = " + *value + "\n" : "";
}

/* The value for a trace. */
inline std::string config_shown(const std::optional<std::string> &value)
{
    return value ? "\"" + *value + "\"" : "(missing)";
}

/* key_read of an optional value. */
inline key_reading config_read(const config_key &k, const std::optional<std::string> &value)
{
    return key_read(k, value ? value->c_str() : nullptr);
}

#endif
