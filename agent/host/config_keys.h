/*
 * config_keys.h - every key of every configuration file of config/, with
 * its kind, the values it takes, its default and what its reader does with
 * a value it does not take.  The stand-ins' readers take their values
 * through key_read, the agent's reload and start name values not taken
 * with it, clt-netctl config shows the values in effect by it, and the
 * tests hold the shipped files and the manual page to it; so a reader
 * cannot use another value than the one config shows.  A key added to a
 * file needs its line here.  Functions of texts only: the library
 * (clt_config_keys) is linked into each reader, the base library included,
 * and depends on nothing.  The module's own files (clt_net.ini,
 * server.ini) are described here but read by the module its own way.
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
    lenient,  /* its leading number (0 when none), wrapped into the range as 16 or 32 bits */
};

/* How a number is read. */
enum class key_form {
    whole,   /* digits as written (key_number); anything else is no number */
    leading, /* as strtol(3) reads it: the leading number, 0 when none, within 32 bits */
};

/* What an empty value ("key =") is. */
enum class key_blank {
    missing, /* as if the key were not there: the default, said nowhere */
    value,   /* a value like any other, judged by the range */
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
    key_blank blank;
    key_form form;
    const char *default_note; /* what the default depends on, e.g. "6514 with tls = 1"; or null */
};

extern const config_key k_config_keys[];
extern const size_t k_config_key_count;

/* The entry of FILE [SECTION] KEY, or null when no part of the agent reads it. */
const config_key *find_config_key(const std::string &file, const std::string &section, const std::string &key);

/* The entry of a key a reader of this agent reads.  A name not in the
 * table is a fault of the reader's code, met at its first read: the
 * process ends with a message. */
const config_key &config_key_of(const char *file, const char *section, const char *key);

/* What a reader uses for the file's VALUE of K (null: no such key). */
struct key_reading {
    std::string text;     /* the value used; the default when refused */
    long long number = 0; /* the same as a number (number keys, choices of digits) */
    bool taken = false;   /* the file's value is used (lenient: as its rule reads it) */
    bool refused = false; /* the reader refuses the value: capture does not start */
};
key_reading key_read(const config_key &k, const char *value);

/* Whether VALUE is the reader's default: missing, or empty where an empty
 * value is missing. */
bool key_missing(const config_key &k, const char *value);

/* A whole decimal number as the table reads one: digits, after a "-" for
 * a negative one. */
bool key_number(const std::string &text, long long *out);

/* "1 to 3600", "auto, ebpf, netlink or proc", "any text". */
std::string key_range(const config_key &k);

/* Whether VALUE is one the key takes, a number read by the key's form (an
 * empty value the key reads as missing included). */
bool key_accepts(const config_key &k, const std::string &value);

/* What the reader uses instead of VALUE, which it does not take, e.g.
 * "3600 is used" or "the module keeps its previous value (1024 at a first
 * start)". */
std::string key_instead(const config_key &k, const std::string &value);

/* "" when VALUE is taken; else one sentence naming the file, the section,
 * KEY (as written), the value, the range and what is used instead. */
std::string key_problem(const config_key &k, const std::string &key, const std::string &value);

#endif
