/*
 * ctl_format.h - what clt-netctl makes of the agent's IPC replies and of
 * the spool's report lines.  Functions of texts only: no I/O, no state,
 * safe from any thread.
 */
#ifndef CLT_CTL_FORMAT_H
#define CLT_CTL_FORMAT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

/* One reply of the IPC channel: what the handler wrote, then its
 * "result: CODE TEXT" line. */
struct ipc_reply {
    std::string body;
    std::string result; /* the result line without its newline; empty when missing */
    long code = -1;     /* CODE; -1 when there is no result line */
};

/* The replies in TEXT, one per request, in order.  A last reply cut short
 * (no result line) is kept with code -1. */
std::vector<ipc_reply> split_replies(const std::string &text);

/* TEXT as a JSON string literal. */
std::string json_quote(const std::string &text);

/* The "key: value" lines of BODY in their order; lines without ": " (or
 * with an empty key) are left out. */
std::vector<std::pair<std::string, std::string>> key_value_lines(const std::string &body);

/* "key: value" lines as one compact JSON object, in their order: a value
 * of decimal digits (an optional '-' first, no leading zero) becomes a
 * number, written with all its digits; anything else a string.  Lines
 * without ": " are left out. */
std::string key_values_json(const std::string &body);

/* The members of one spool line a person wants to see. */
struct report_fields {
    std::string seq_id;     /* the envelope's, shared by the two reports of one event */
    std::string event_id;   /* NETWORK_CONNECTION, DNS_QUERY, LISTENING */
    std::string time;       /* record_time */
    std::string process;    /* file name of process_path, "?" when empty */
    long long pid = 0;
    std::string user;       /* process_user or process_user_name, "?" when empty */
    std::string src;        /* "ip:port" */
    std::string dst;        /* "ip:port"; connections only */
    std::string src_ip, dst_ip;
    long src_port = 0, dst_port = -1; /* dst_port -1: no destination */
    std::string query_name; /* DNS_QUERY only */
    std::string query_results;
};

/* Decodes a spool line (the envelope and the body in its message).  False
 * when the line is no report. */
bool decode_report(const std::string &line, report_fields *out);

/* How a connection's direction is drawn: "→" out, "←" in, "<?>" when it
 * is not known (ASCII "->", "<-" where the locale is not UTF-8). */
struct line_arrows {
    const char *out = "→";
    const char *in = "←";
    const char *unknown = "<?>";
};
extern const line_arrows k_arrows_utf8, k_arrows_ascii;

/* One readable line, e.g.
 *   2026-01-02 10:11:12 NETWORK_CONNECTION curl[4242] root 10.0.0.2:50000 → 93.184.216.34:443 (example.com)
 * NAME, when not empty, names a connection's destination; DIRECTION is
 * -1 unknown, 0 out, 1 in (a DNS query is always drawn "out": asked). */
std::string report_line(const report_fields &r, const std::string &name, int direction = 0,
                        const line_arrows &arrows = k_arrows_utf8);

/* The spool line with the body in place of the string in message, so that
 * the report reads as one JSON object; the other members and every number
 * are kept byte for byte.  False when the line is no report. */
bool report_json(const std::string &line, std::string *out);

/* Whether TEXT is 1 to MAX decimal digits and nothing else. */
bool all_digits(const std::string &text, size_t max);

/* seq_id as a number for ordering; UINT64_MAX when it is none. */
uint64_t seq_number(const std::string &seq_id);

#endif
