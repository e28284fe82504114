/*
 * ctl_format.cpp - replies and report lines as clt-netctl shows them; see
 * ctl_format.h.
 *
 * Reports are read with cJSON (through the base library's hooks, which
 * serve a parse from the heap).  Their JSON form is re-assembled from the
 * original text rather than printed from the tree, so a timestamp beyond
 * 2^53 keeps its digits.
 */
#include "agent/host/ctl_format.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

namespace {

// Needs at <= s.size(), since std::string::compare throws std::out_of_range beyond that;
// split_replies calls it with at inside the text. A remainder shorter than the prefix simply
// compares unequal.
bool starts_with(const std::string &s, size_t at, const char *prefix)
{
    return s.compare(at, strlen(prefix), prefix) == 0;
}

/* Owns a parsed tree. */
struct json_doc {
    // Null when there was no text or it did not parse. The cJSON type tests and cJSON_Delete
    // accept null, so callers test the root with cJSON_IsObject alone. Items and valuestring
    // pointers taken from the tree are valid only while this object lives.
    cJSON *root;
    explicit json_doc(const char *text) : root(text ? cJSON_Parse(text) : nullptr) {}
    ~json_doc() { cJSON_Delete(root); }
    // A copy would delete the same tree twice.
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
};

// A missing member and one that is not a string both give "", so callers can't tell them apart.
// The result is a copy and outlives the tree.
std::string text_member(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

// Goes through cJSON's double, so a fraction is cut off. A missing member, or a number written in
// quotes, gives 0.
long long number_member(const cJSON *obj, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? (long long)item->valuedouble : 0;
}

// Accepts only plain integers of at most 20 digits, which key_values_json can emit unquoted: "-12"
// passes; "", "-", "1.5" and "+3" do not and end up as strings.
bool is_json_number(const std::string &v)
{
    size_t i = v.size() > 1 && v[0] == '-' ? 1 : 0;
    if (i == v.size() || v.size() - i > 20)
        return false;
    // JSON allows no leading zeros, so "007" has to stay a string while "0" is a number.
    if (v[i] == '0' && v.size() - i > 1)
        return false;
    for (; i < v.size(); i++)
        if (v[i] < '0' || v[i] > '9')
            return false;
    return true;
}

/* ---- a scanner of JSON text, enough to find a member's value ------------ */

size_t skip_blank(const std::string &t, size_t i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
        i++;
    return i;
}

/* Past the string that starts at i, or npos. */
size_t skip_string(const std::string &t, size_t i)
{
    for (i++; i < t.size(); i++) {
        // The character after a backslash is skipped unseen, so an escaped quote does not end the
        // string, and in \\" the quote after the escaped backslash does.
        if (t[i] == '\\')
            i++;
        else if (t[i] == '"')
            return i + 1;
    }
    return std::string::npos;
}

/* Past the value that starts at i, or npos. */
size_t skip_value(const std::string &t, size_t i)
{
    if (i >= t.size())
        return std::string::npos;
    if (t[i] == '"')
        return skip_string(t, i);
    // Braces and brackets share one depth count without being matched by kind; report_json scans
    // only lines cJSON has already parsed. Strings are jumped over whole, so in [{"a":"]"}] the
    // quoted bracket does not count and the value ends at the last character.
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                if (i == std::string::npos)
                    return i;
                continue;
            }
            if (c == '{' || c == '[')
                depth++;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            i++;
        }
        return std::string::npos;
    }
    // A number, true, false or null runs up to the next delimiter or blank and is not checked.
    while (i < t.size() && !strchr(",}] \t\r\n", t[i]))
        i++;
    return i;
}

/* Where the value of the top-level member KEY of the object in T lies. */
bool member_span(const std::string &t, const std::string &key, size_t *begin, size_t *end)
{
    size_t i = skip_blank(t, 0);
    if (i >= t.size() || t[i] != '{')
        return false;
    i = skip_blank(t, i + 1);
    while (i < t.size() && t[i] == '"') {
        size_t k = skip_string(t, i);
        if (k == std::string::npos)
            return false;
        // k is just past the closing quote, so the name is k - i - 2 characters long: in {"a":1},
        // i = 1 and k = 4 give one character. The name is compared as written, with escapes left
        // undecoded.
        std::string name = t.substr(i + 1, k - i - 2);
        i = skip_blank(t, k);
        if (i >= t.size() || t[i] != ':')
            return false;
        i = skip_blank(t, i + 1);
        size_t v = skip_value(t, i);
        if (v == std::string::npos)
            return false;
        // The first match wins when a key occurs twice, as it does in cJSON's lookup, so both
        // refer to the same member. The span of a string value includes its quotes.
        if (name == key) {
            *begin = i;
            *end = v;
            return true;
        }
        i = skip_blank(t, v);
        if (i >= t.size() || t[i] != ',')
            return false;
        i = skip_blank(t, i + 1);
    }
    return false;
}

// Both separators count on every system, so C:\a\b.exe gives b.exe. A path ending in a separator
// gives "", which decode_report shows as "?".
std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string or_unknown(const std::string &s)
{
    return s.empty() ? "?" : s;
}

} // namespace

// Each line starting with "result: " closes a reply, and the lines before it form its body,
// newlines kept. Empty text gives an empty vector, which callers must check before using back().
std::vector<ipc_reply> split_replies(const std::string &text)
{
    std::vector<ipc_reply> replies;
    ipc_reply cur;
    size_t at = 0;
    bool open = false;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t len = (nl == std::string::npos ? text.size() : nl) - at;
        open = true;
        if (starts_with(text, at, "result: ")) {
            cur.result = text.substr(at, len);
            char *end = nullptr;
            errno = 0;
            long code = strtol(cur.result.c_str() + 8, &end, 10);
            // A code that is missing, not a number or out of range counts as failure 1: "result: 0
            // ok" gives 0, "result: ok" gives 1.
            cur.code = (end != cur.result.c_str() + 8 && !errno) ? code : 1;
            replies.push_back(cur);
            cur = ipc_reply();
            open = false;
        } else {
            cur.body.append(text, at, len);
            if (nl != std::string::npos)
                cur.body += '\n';
        }
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Body text with no result line after it is still handed over, with result empty and code at
    // its initial value, so a reply cut short is not lost.
    if (open)
        replies.push_back(cur);
    return replies;
}

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    // The unsigned type keeps bytes from 0x80 up out of the control-character test below, so UTF-8
    // text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

std::vector<std::pair<std::string, std::string>> key_value_lines(const std::string &body)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < body.size()) {
        size_t nl = body.find('\n', at);
        std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? body.size() : nl + 1;
        size_t colon = line.find(": ");
        if (colon != std::string::npos && colon > 0)
            out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return out;
}

std::string key_values_json(const std::string &body)
{
    std::string out = "{";
    for (const auto &[key, value] : key_value_lines(body)) {
        if (out.size() > 1)
            out += ',';
        out += json_quote(key) + ':' + (is_json_number(value) ? value : json_quote(value));
    }
    return out + "}";
}

bool all_digits(const std::string &text, size_t max)
{
    if (text.empty() || text.size() > max)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

uint64_t seq_number(const std::string &seq_id)
{
    if (!all_digits(seq_id, 20))
        return UINT64_MAX;
    errno = 0;
    unsigned long long v = strtoull(seq_id.c_str(), nullptr, 10);
    return errno ? UINT64_MAX : (uint64_t)v;
}

bool decode_report(const std::string &line, report_fields *out)
{
    json_doc env(line.c_str());
    if (!cJSON_IsObject(env.root))
        return false;
    std::string message = text_member(env.root, "message");
    json_doc body(message.c_str());
    if (!cJSON_IsObject(body.root))
        return false;
    const cJSON *b = body.root;
    report_fields r;
    r.seq_id = text_member(env.root, "seq_id");
    r.event_id = text_member(b, "event_id");
    r.time = text_member(b, "record_time");
    /* A process whose executable could not be read has no path; its
     * command line's first word still tells what it is. */
    std::string path = text_member(b, "process_path");
    if (path.empty()) {
        std::string cmd = text_member(b, "process_cmd_line");
        path = cmd.substr(0, cmd.find(' '));
    }
    r.process = or_unknown(base_name(path));
    r.pid = number_member(b, "process_id");
    std::string user = text_member(b, "process_user");
    r.user = or_unknown(user.empty() ? text_member(b, "process_user_name") : user);
    r.src_ip = text_member(b, "src_ip");
    r.src_port = (long)number_member(b, "src_port");
    r.src = r.src_ip + ":" + std::to_string(r.src_port);
    if (cJSON_GetObjectItemCaseSensitive(b, "dst_ip")) {
        r.dst_ip = text_member(b, "dst_ip");
        r.dst_port = (long)number_member(b, "dst_port");
        r.dst = r.dst_ip + ":" + std::to_string(r.dst_port);
    }
    r.query_name = text_member(b, "query_name");
    r.query_results = text_member(b, "query_results");
    if (r.event_id.empty())
        return false;
    *out = std::move(r);
    return true;
}

const line_arrows k_arrows_utf8 = {"→", "←", "<?>"};
const line_arrows k_arrows_ascii = {"->", "<-", "<?>"};

std::string report_line(const report_fields &r, const std::string &name, int direction,
                        const line_arrows &arrows)
{
    char head[96];
    snprintf(head, sizeof head, "%-19s %-18s ", r.time.empty() ? "?" : r.time.c_str(),
             r.event_id.c_str());
    std::string line = head + r.process + "[" + std::to_string(r.pid) + "] " + r.user + " " + r.src;
    if (r.event_id == "DNS_QUERY")
        line += std::string(" ") + arrows.out + " " + or_unknown(r.query_name) + " = " +
                or_unknown(r.query_results);
    else if (!r.dst.empty())
        line += std::string(" ") +
                (direction < 0 ? arrows.unknown : direction ? arrows.in : arrows.out) + " " + r.dst +
                (name.empty() ? "" : " (" + name + ")");
    return line;
}

// Replaces the quoted message with its decoded text: {"seq_id":"7","message":"{\"a\":1}"} becomes
// {"seq_id":"7","message":{"a":1}}. Returns false only when the line itself is not a JSON object.
bool report_json(const std::string &line, std::string *out)
{
    json_doc env(line.c_str());
    if (!cJSON_IsObject(env.root))
        return false;
    size_t begin = 0, end = 0;
    const cJSON *message = cJSON_GetObjectItemCaseSensitive(env.root, "message");
    if (!cJSON_IsString(message) || !message->valuestring ||
        !member_span(line, "message", &begin, &end)) {
        *out = line; /* no body to decode: the envelope as it is */
        return true;
    }
    // Parsed only to check that the message holds an object; the text, not this tree, is inserted.
    // Any other message leaves the line as it was, with the string still quoted.
    json_doc body(message->valuestring);
    if (!cJSON_IsObject(body.root)) {
        *out = line;
        return true;
    }
    *out = line.substr(0, begin) + message->valuestring + line.substr(end);
    return true;
}
