/*
 * config_keys.h - every key of every configuration file of config/, with
 * its kind, the values it takes, its default and what its reader does with
 * a value it does not take.  The agent's reload and start name such values
 * with this, clt-netctl config shows the values in effect by it, and the
 * tests hold the shipped files and the manual page to it.  A key added to
 * a file needs its line here.  Functions of texts only.
 */
#ifndef CLT_CONFIG_KEYS_H
#define CLT_CONFIG_KEYS_H

#include <stddef.h>

#include <string>

enum class key_kind {
    number, /* a decimal whole number from min to max */
    choice, /* one of choices, '|' between them */
    text,   /* anything (a path, a name, an address) */
};

/* What a key's reader does with a value it does not take. */
enum class key_otherwise {
    nearest,  /* the nearest limit, or the default when no number */
    fallback, /* the default */
    previous, /* the module's rule: ignored, the value it had stays (the default at a first start) */
    refused,  /* capture does not start: clt-netctl status says why */
    lenient,  /* taken as the reader can: the low 16 bits, the leading number */
};

struct config_key {
    const char *file;
    const char *section;
    const char *key; /* a trailing "_<i>" stands for _0, _1, ... */
    key_kind kind;
    long long min, max;
    const char *choices;
    const char *fallback; /* the default as text; "" when the key has none */
    key_otherwise otherwise;
};

extern const config_key k_config_keys[];
extern const size_t k_config_key_count;

/* The entry of FILE [SECTION] KEY, or null when no part of the agent reads it. */
const config_key *find_config_key(const std::string &file, const std::string &section, const std::string &key);

/* "1 to 3600", "auto, ebpf, netlink or proc", "any text". */
std::string key_range(const config_key &k);

/* Whether VALUE is one the key takes. */
bool key_accepts(const config_key &k, const std::string &value);

/* What the reader uses instead of VALUE, which it does not take, e.g.
 * "3600 is used" or "the module keeps its previous value (1024 at a first
 * start)". */
std::string key_instead(const config_key &k, const std::string &value);

/* "" when VALUE is taken; else one sentence naming the file, the section,
 * KEY (as written), the value, the range and what is used instead. */
std::string key_problem(const config_key &k, const std::string &key, const std::string &value);

#endif
