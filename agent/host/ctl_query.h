/*
 * ctl_query.h - which reports clt-netctl tail and top show: the filters of
 * the command line, the times journalctl accepts, and the direction of a
 * connection as far as the spool tells it.
 *
 * Functions of texts and values only (the clock is passed in), safe from
 * any thread.
 */
#ifndef CLT_CTL_QUERY_H
#define CLT_CTL_QUERY_H

#include <stdint.h>
#include <time.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/ctl_format.h"

/* What the spool tells of a report's direction. */
enum class report_direction { unknown, out, in, listen };

/* "out", "in", "listen", "unknown". */
const char *direction_name(report_direction d);

/* An address with an optional prefix, IPv4 or IPv6. */
struct address_prefix {
    bool v6 = false;
    uint8_t bytes[16] = {};
    int bits = 0;
};

/* "ADDR" or "ADDR/BITS"; false when it is neither. */
bool parse_address_prefix(const std::string &text, address_prefix *out);
/* Whether the address text ADDR lies in P (false for no address). */
bool address_in(const address_prefix &p, const std::string &addr);

/* Every filter of the command line; a report is shown when it passes all
 * that are set. */
struct query_filter {
    long long pid = -1;          /* process_id */
    std::string process;         /* glob on the executable's base name */
    std::string user;            /* glob on the user name */
    bool has_dest = false;       /* the destination address (a DNS report's results) */
    address_prefix dest;
    long port = -1;              /* either side's port */
    std::string name;            /* glob on the DNS name, case folded; a connection's
                                    name is that of its DNS report */
    bool has_direction = false;
    report_direction direction = report_direction::unknown;
    std::string since, until;    /* local "YYYY-MM-DD HH:MM:SS", compared with record_time */
};

/* Parses one filter option at ARGV[*i] (advancing *i past its value).
 * 1: taken; 0: not a filter option; -1: a filter with a bad value, *why
 * says which.  NOW is the clock for --since and --until. */
int parse_filter_option(const std::vector<std::string> &argv, size_t *i, time_t now,
                        query_filter *f, std::string *why);

/* A time as journalctl takes it, relative to NOW: "now", "today",
 * "yesterday", "tomorrow", "YYYY-MM-DD[( |T)HH:MM[:SS]]" (local time, or
 * with a trailing "Z" or "+HH:MM" offset), "HH:MM[:SS]" (today), "@EPOCH",
 * "-10min", "+1h 30min", "2 days ago".  False when it is none of these. */
bool parse_time(const std::string &text, time_t now, time_t *out);
/* T as record_time writes it: local "YYYY-MM-DD HH:MM:SS". */
std::string local_time_text(time_t t);

/* fnmatch-like: '*', '?', "[abc]", "[a-z]", "[!x]"; '\\' quotes the next
 * character.  FOLD compares ASCII letters without case. */
bool glob_match(const char *pattern, const char *text, bool fold = false);

/* The local sockets the spool's listening reports name: (address, port). */
using listening_set = std::set<std::pair<std::string, long>>;

/* Notes a listening report in *set. */
void note_listening(const report_fields &r, listening_set *set);

/* The ports the system hands out for outbound connections. */
struct port_range {
    long low = 32768, high = 65535;
};

/* A report's direction from what the spool tells: listening reports are
 * "listen"; a connection (or DNS report) whose local port is one the spool
 * shows listening on its address (or every address) was accepted, "in"; a
 * connection from a port of the outbound range to one outside it went
 * "out"; anything else is "unknown" rather than guessed. */
report_direction direction_of(const report_fields &r, const listening_set &listening,
                              const port_range &ephemeral);

/* Whether R passes F, its direction D and the connection's name NAME
 * (empty when unknown) being known. */
bool query_matches(const query_filter &f, const report_fields &r, report_direction d,
                   const std::string &name);

/* Texts a spool line must hold for F to be able to pass (a quick test
 * before the line is decoded; passing it proves nothing). */
std::vector<std::string> query_needles(const query_filter &f);

#endif
