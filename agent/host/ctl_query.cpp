/*
 * ctl_query.cpp - the filters of clt-netctl tail and top; see ctl_query.h.
 *
 * Times are turned into record_time's own text (local time, fixed width)
 * once, when the command line is read, so that a report is placed by a
 * comparison of two strings rather than a conversion per line.
 */
#include "agent/host/ctl_query.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Takes a plain run of decimal digits within lo..hi; *out is written only on success, so a
// caller's default survives a refusal.
bool parse_long(const std::string &text, long lo, long hi, long *out)
{
    // At 19 digits the value may still exceed a 64-bit long; strtol then returns LONG_MAX, which
    // the range test refuses as long as hi is smaller.
    if (text.empty() || text.size() > 19)
        return false;
    // strtol itself would accept leading blanks and a sign, and would stop quietly at the first
    // other character, so those texts are refused before it runs.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

/* ---- addresses ----------------------------------------------------------- */

bool parse_v4(const std::string &t, uint8_t out[4])
{
    int part = 0;
    size_t at = 0;
    while (part < 4) {
        size_t end = at;
        while (end < t.size() && isdigit((unsigned char)t[end]))
            end++;
        long v;
        // An empty part, as in "1..2.3", and one of more than three digits fail here. Leading
        // zeros are read as decimal, so "010" is 10.
        if (end == at || end - at > 3 || !parse_long(t.substr(at, end - at), 0, 255, &v))
            return false;
        out[part++] = (uint8_t)v;
        // The count has already moved on, so this asks for a dot after the first three parts,
        // while the test below asks for the end of the text after the fourth.
        if (part < 4 && (end >= t.size() || t[end] != '.'))
            return false;
        at = end + 1;
        if (part == 4 && end != t.size())
            return false;
    }
    return true;
}

// Returns -1 for anything that is not a hex digit, which parse_v6 uses to find the end of a group.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* RFC 4291 text: groups of up to four hex digits, one "::", an IPv4 tail. */
bool parse_v6(const std::string &t, uint8_t out[16])
{
    // Groups before the "::" collect in head and those after it in tail, because how many zero
    // groups the gap stands for is known only once the whole text is read.
    uint16_t head[8], tail[8];
    int nh = 0, nt = 0;
    bool gap = false;
    size_t i = 0;
    // A leading "::" is taken here because the loop expects a group at its start; a single leading
    // ':' therefore fails there as an empty group.
    if (t.compare(0, 2, "::") == 0) {
        gap = true;
        i = 2;
    }
    while (i < t.size()) {
        size_t end = i;
        while (end < t.size() && hex_value(t[end]) >= 0)
            end++;
        if (end < t.size() && t[end] == '.') { /* an IPv4 tail: two groups */
            uint8_t v4[4];
            // The tail fills two groups, so at most six may precede it. parse_v4 gets all the
            // remaining text and so also refuses anything after the IPv4 part.
            if (!parse_v4(t.substr(i), v4) || nh + nt > 6)
                return false;
            uint16_t *g = gap ? tail : head;
            int &n = gap ? nt : nh;
            g[n++] = (uint16_t)(v4[0] << 8 | v4[1]);
            g[n++] = (uint16_t)(v4[2] << 8 | v4[3]);
            i = t.size();
            break;
        }
        // The bound of eight groups is tested before the store below, which keeps both arrays
        // within their size.
        if (end == i || end - i > 4 || nh + nt >= 8)
            return false;
        uint16_t v = 0;
        for (size_t k = i; k < end; k++)
            v = (uint16_t)(v << 4 | hex_value(t[k]));
        (gap ? tail[nt++] : head[nh++]) = v;
        if (end == t.size()) {
            i = end;
            break;
        }
        if (t[end] != ':')
            return false;
        if (end + 1 < t.size() && t[end + 1] == ':') {
            if (gap)
                return false;
            gap = true;
            i = end + 2;
        } else {
            // A single colon promises another group, so "1:" is refused, whereas "1::" takes the
            // branch above and may end there.
            i = end + 1;
            if (i == t.size())
                return false;
        }
    }
    // With a gap at most seven groups may be written, so that "::" stands for at least one;
    // without a gap all eight are needed.
    if (gap ? nh + nt > 7 : nh != 8)
        return false;
    uint16_t groups[8] = {};
    for (int k = 0; k < nh; k++)
        groups[k] = head[k];
    // The tail is set against the right end and the middle stays zero: for "fe80::1", head gives
    // groups[0] = 0xfe80 and tail gives groups[7] = 1.
    for (int k = 0; k < nt; k++)
        groups[8 - nt + k] = tail[k];
    for (int k = 0; k < 8; k++) {
        out[2 * k] = (uint8_t)(groups[k] >> 8);
        out[2 * k + 1] = (uint8_t)groups[k];
    }
    return true;
}

// A colon anywhere makes the text IPv6, including forms with an IPv4 tail. For IPv4 only the first
// four bytes of out are written.
bool parse_address(const std::string &t, bool *v6, uint8_t out[16])
{
    *v6 = t.find(':') != std::string::npos;
    return *v6 ? parse_v6(t, out) : parse_v4(t, out);
}

/* ---- times --------------------------------------------------------------- */

time_t local_midnight(time_t t, int days)
{
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // The day may leave the month's range, and mktime puts it right: the 1st less one day becomes
    // day 0, the last day of the month before. Moving the calendar day rather than adding 86400
    // seconds stays right when a clock change makes a day of 23 or 25 hours.
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

/* Seconds of one unit as journalctl names them; 0 when unknown. */
double unit_seconds(const std::string &u)
{
    // Case matters here: "m" is a minute and "M" a month. A year counts as 365.25 days and a month
    // as a twelfth of that, so neither follows the calendar.
    static const struct {
        const char *names[5];
        double seconds;
    } units[] = {
        {{"us", "usec", nullptr}, 1e-6},
        {{"ms", "msec", nullptr}, 1e-3},
        {{"s", "sec", "second", "seconds", nullptr}, 1},
        {{"m", "min", "minute", "minutes", nullptr}, 60},
        {{"h", "hr", "hour", "hours", nullptr}, 3600},
        {{"d", "day", "days", nullptr}, 86400},
        {{"w", "week", "weeks", nullptr}, 604800},
        {{"M", "month", "months", nullptr}, 2629800},
        {{"y", "year", "years", nullptr}, 31557600},
    };
    for (const auto &unit : units)
        for (const char *const *n = unit.names; *n; n++)
            if (u == *n)
                return unit.seconds;
    return 0;
}

/* "1h 30min", "10min", "2 days": a sum of NUMBER UNIT. */
bool parse_span(const std::string &t, double *seconds)
{
    // Adds up the terms, so "1h 30min" gives 3600 + 1800 = 5400. Text with no term at all, empty
    // or blank, returns false.
    double sum = 0;
    size_t i = 0;
    bool any = false;
    while (i < t.size()) {
        while (i < t.size() && t[i] == ' ')
            i++;
        if (i == t.size())
            break;
        size_t d = i;
        while (i < t.size() && isdigit((unsigned char)t[i]))
            i++;
        // A term must begin with a digit, which also refuses signs and fractions: in "1.5h" the 1
        // is read as seconds and the '.' then fails here.
        if (d == i || i - d > 9)
            return false;
        double n = atof(t.substr(d, i - d).c_str());
        while (i < t.size() && t[i] == ' ')
            i++;
        size_t u = i;
        while (i < t.size() && isalpha((unsigned char)t[i]))
            i++;
        double each = u == i ? 1 : unit_seconds(t.substr(u, i - u)); /* a bare number: seconds */
        if (each == 0)
            return false;
        sum += n * each;
        any = true;
    }
    *seconds = sum;
    return any;
}

/* "YYYY-MM-DD[( |T)HH:MM[:SS]][Z|(+|-)HH[:]MM]" or "HH:MM[:SS]". */
bool parse_calendar(const std::string &t, time_t now, time_t *out)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    struct tm tm;
    localtime_r(&now, &tm);
    const char *p = t.c_str();
    // The %n count must be 10, so short fields as in "2027-1-2" do not pass as a date.
    if (sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && used == 10) {
        p += used;
        if (*p == ' ' || *p == 'T') {
            int n = 0;
            if (sscanf(p + 1, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5)
                return false;
            p += 1 + n;
            if (*p == ':') {
                if (sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2)
                    return false;
                p += 1 + n;
            }
        }
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
    } else if (sscanf(p, "%2d:%2d%n", &h, &mi, &used) == 2 && used == 5) {
        // For "10:00" the scan above stored 10 in y before it failed at the colon. Left there, it
        // would make the range test below demand a month and a day. The date itself stays the one
        // localtime_r gave for now.
        y = 0; /* the first scan may have taken the hour for a year */
        p += used;
        int n = 0;
        if (*p == ':') {
            if (sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2)
                return false;
            p += 1 + n;
        }
    } else {
        return false;
    }
    // The month and day minimums apply only when a date was given, since a bare time leaves both
    // at 0. Second 60 is let through for leap seconds.
    if (mo > 12 || d > 31 || (y && (mo < 1 || d < 1)) || h > 23 || mi > 59 || s > 60)
        return false;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether summer time holds at the given date, rather than keep the flag
    // that localtime_r set for now.
    tm.tm_isdst = -1;
    // With nothing left to read, the fields are local time. Any remaining text has to be a
    // complete UTC offset.
    if (!*p) {
        *out = mktime(&tm);
        return true;
    }
    /* An offset from UTC: the calendar is taken as UTC and moved. */
    long offset = 0;
    if (*p == 'Z' && !p[1]) {
        offset = 0;
    } else if ((*p == '+' || *p == '-') && isdigit((unsigned char)p[1])) {
        // Tries "+02:00", "+0200" and "+02" in turn. Each needs the exact length and the end of
        // the text, so a shorter form cannot accept the start of a longer one.
        int oh = 0, om = 0, n = 0;
        if (!(sscanf(p + 1, "%2d:%2d%n", &oh, &om, &n) == 2 && n == 5 && !p[1 + n]) &&
            !(sscanf(p + 1, "%2d%2d%n", &oh, &om, &n) == 2 && n == 4 && !p[1 + n]) &&
            !(sscanf(p + 1, "%2d%n", &oh, &n) == 1 && n == 2 && !p[1 + n]))
            return false;
        // The offset is subtracted at the end: 10:00+02:00 has an offset of 7200 and becomes 08:00
        // UTC.
        offset = (*p == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    } else {
        return false;
    }
    /* Days from the civil date (Howard Hinnant's algorithm), no timegm. */
    long yy = tm.tm_year + 1900 - (tm.tm_mon < 2);
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. An era is 400 years, and the 399 makes the division round down for
    // negative years.
    long era = (yy >= 0 ? yy : yy - 399) / 400;
    long yoe = yy - era * 400;
    long m = tm.tm_mon + 1;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 to 1970-01-01. For that date yy is 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    long days = era * 146097 + doe - 719468;
    *out = (time_t)(days * 86400L + h * 3600L + mi * 60L + s - offset);
    return true;
}

/* ---- globs --------------------------------------------------------------- */

char fold_char(char c, bool fold)
{
    // The cast is needed because tolower is undefined for negative values, which bytes past ASCII
    // can be where char is signed.
    return fold ? (char)tolower((unsigned char)c) : c;
}

/* Matches the class at *P (just past '[') against C; *p moves past ']'.
 * False with *p unchanged-to-end when the class is not closed. */
bool class_matches(const char **p, char c, bool fold, bool *closed)
{
    const char *q = *p;
    bool negate = *q == '!' || *q == '^';
    if (negate)
        q++;
    bool hit = false, first = true;
    // A ']' in first place is a member rather than the end, so "[]a]" matches ']' or 'a'.
    while (*q && (*q != ']' || first)) {
        first = false;
        char lo = fold_char(*q, fold), hi = lo;
        // A '-' just before the closing bracket is an ordinary member: "[a-]" matches 'a' or '-'.
        // Otherwise q moves on to the range's upper end, and the step below passes it.
        if (q[1] == '-' && q[2] && q[2] != ']') {
            hi = fold_char(q[2], fold);
            q += 2;
        }
        if (fold_char(c, fold) >= lo && fold_char(c, fold) <= hi)
            hit = true;
        q++;
    }
    *closed = *q == ']';
    *p = *closed ? q + 1 : q;
    // The result has meaning only when *closed is true; glob_match discards it otherwise.
    return hit != negate;
}

/* ---- options ------------------------------------------------------------- */

/* The longest run of the pattern without a special character. */
std::string longest_literal(const std::string &p)
{
    // Finds the text that query_needles looks for in place of a whole glob: "ssh*d" gives "ssh".
    // Of two runs of equal length the earlier is kept.
    std::string best, cur;
    for (size_t i = 0; i < p.size(); i++) {
        char c = p[i];
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            if (cur.size() > best.size())
                best = cur;
            cur.clear();
            if (c == '[') {
                size_t close = p.find(']', i + 2);
                // An unclosed '[' ends the scan, and what follows it is given up; a shorter run
                // merely filters less.
                i = close == std::string::npos ? p.size() : close;
            } else if (c == '\\') {
                // The escaped character is dropped along with its backslash, so "a\*bcd" gives
                // "bcd".
                i++;
            }
            continue;
        }
        cur += c;
    }
    // A run that reaches the end of the pattern has not been compared yet, so it is weighed here.
    return cur.size() > best.size() ? cur : best;
}

/* Whether a needle can be found as it is in the raw line: a JSON writer
 * may write '"', '\\', control characters and anything past ASCII
 * otherwise (twice over, inside message). */
bool plain_text(const std::string &s)
{
    for (unsigned char c : s)
        if (c == '"' || c == '\\' || c < 0x20 || c > 0x7e)
            return false;
    return true;
}

} // namespace

const char *direction_name(report_direction d)
{
    switch (d) {
    case report_direction::out: return "out";
    case report_direction::in: return "in";
    case report_direction::listen: return "listen";
    default: return "unknown";
    }
}

// Without a slash the prefix is the full length, 32 or 128 bits, and so names one address. A slash
// with nothing after it is refused. Bits past the prefix are kept as given, since address_in masks
// both sides.
bool parse_address_prefix(const std::string &text, address_prefix *out)
{
    address_prefix p;
    size_t slash = text.find('/');
    if (!parse_address(text.substr(0, slash), &p.v6, p.bytes))
        return false;
    long max = p.v6 ? 128 : 32, bits = max;
    if (slash != std::string::npos && !parse_long(text.substr(slash + 1), 0, max, &bits))
        return false;
    p.bits = (int)bits;
    *out = p;
    return true;
}

bool address_in(const address_prefix &p, const std::string &addr)
{
    bool v6;
    uint8_t b[16];
    if (addr.empty() || !parse_address(addr, &v6, b) || v6 != p.v6)
        return false;
    int full = p.bits / 8, rest = p.bits % 8;
    if (memcmp(b, p.bytes, (size_t)full) != 0)
        return false;
    // Returning here also keeps b[full] from being read one past the address when the prefix has
    // its full length.
    if (!rest)
        return true;
    uint8_t mask = (uint8_t)(0xff << (8 - rest));
    return (b[full] & mask) == (p.bytes[full] & mask);
}

bool parse_time(const std::string &text, time_t now, time_t *out)
{
    if (text == "now") {
        *out = now;
    } else if (text == "today") {
        *out = local_midnight(now, 0);
    } else if (text == "yesterday") {
        *out = local_midnight(now, -1);
    } else if (text == "tomorrow") {
        *out = local_midnight(now, 1);
    } else if (text.size() > 1 && text[0] == '@') {
        long long v;
        char *end = nullptr;
        errno = 0;
        v = strtoll(text.c_str() + 1, &end, 10);
        // errno catches a value out of range and *end any trailing text. The digit test refuses
        // "@-5" and "@ 5", which strtoll would take.
        if (errno || *end || !isdigit((unsigned char)text[1]))
            return false;
        *out = (time_t)v;
    } else if (text.size() > 1 && (text[0] == '-' || text[0] == '+')) {
        double span;
        // The sign is cut off first because parse_span takes none. The cast below drops fractions
        // of a second, so "-500ms" is the same as "now".
        if (!parse_span(text.substr(1), &span))
            return false;
        *out = now + (time_t)(text[0] == '-' ? -span : span);
    } else if (text.size() > 4 && text.compare(text.size() - 4, 4, " ago") == 0) {
        double span;
        if (!parse_span(text.substr(0, text.size() - 4), &span))
            return false;
        *out = now - (time_t)span;
    } else {
        return parse_calendar(text, now, out);
    }
    return true;
}

// The fields run from year to second with leading zeros, so for four-digit years the order of the
// strings is the order of the times. query_matches depends on that.
std::string local_time_text(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

bool glob_match(const char *p, const char *t, bool fold)
{
    // Only the latest '*' is remembered: star_p is the pattern just after it and star_t the text
    // position where its remainder was last tried. This avoids recursion, because a later star can
    // absorb whatever an earlier one might have taken.
    const char *star_p = nullptr, *star_t = nullptr;
    while (*t) {
        const char *q = p;
        bool ok = false;
        if (*p == '*') {
            // The star first matches nothing; the fallback below lengthens it by one character at
            // a time.
            star_p = ++p;
            star_t = t;
            continue;
        }
        if (*p == '?') {
            ok = true;
            q = p + 1;
        } else if (*p == '[') {
            q = p + 1;
            bool closed;
            ok = class_matches(&q, *t, fold, &closed);
            if (!closed) { /* a lone '[' is itself */
                ok = *t == '[';
                q = p + 1;
            }
        } else if (*p) {
            const char *lit = p;
            // A backslash makes the next character literal; as the last character of the pattern
            // it stands for itself.
            if (*p == '\\' && p[1])
                lit = p + 1;
            ok = fold_char(*lit, fold) == fold_char(*t, fold);
            q = lit + 1;
        }
        if (ok) {
            p = q;
            t++;
        } else if (star_p) {
            // For "*ab" against "aab", the first try matches 'a' and then fails on the second 'a'.
            // The pattern returns to "ab", the text moves to position 1, and the match succeeds
            // from there.
            p = star_p;
            t = ++star_t;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern may only be stars, as these also match
    // nothing.
    while (*p == '*')
        p++;
    return !*p;
}

int parse_filter_option(const std::vector<std::string> &argv, size_t *i, time_t now,
                        query_filter *f, std::string *why)
{
    static const char *const options[] = {"--pid", "--process", "--user", "--dest", "--port",
                                          "--name", "--direction", "--since", "--until"};
    const std::string &a = argv[*i];
    bool known = false;
    for (const char *o : options)
        known = known || a == o;
    // 0 leaves the argument to the caller with *i unmoved; 1 means option and value were taken; -1
    // means *why holds the message.
    if (!known)
        return 0;
    if (*i + 1 >= argv.size()) {
        *why = a + " needs a value";
        return -1;
    }
    // *i now stands on the value, not past it, so the caller still has to step on to reach the
    // next option. An option given twice keeps its last value.
    const std::string &v = argv[++*i];
    long n;
    time_t t;
    if (a == "--pid") {
        if (!parse_long(v, 0, 4294967295L, &n)) {
            *why = "--pid takes a process id";
            return -1;
        }
        f->pid = n;
    } else if (a == "--process" || a == "--user" || a == "--name") {
        if (v.empty()) {
            *why = a + " takes a name or a glob";
            return -1;
        }
        (a == "--process" ? f->process : a == "--user" ? f->user : f->name) = v;
    } else if (a == "--dest") {
        if (!parse_address_prefix(v, &f->dest)) {
            *why = "--dest takes ADDR or ADDR/PREFIX, IPv4 or IPv6";
            return -1;
        }
        f->has_dest = true;
    } else if (a == "--port") {
        if (!parse_long(v, 0, 65535, &n)) {
            *why = "--port takes 0 to 65535";
            return -1;
        }
        f->port = n;
    } else if (a == "--direction") {
        if (v != "out" && v != "in" && v != "listen") {
            *why = "--direction takes out, in or listen";
            return -1;
        }
        f->has_direction = true;
        f->direction = v == "out" ? report_direction::out
                       : v == "in" ? report_direction::in
                                   : report_direction::listen;
    } else {
        if (!parse_time(v, now, &t)) {
            *why = a + " takes a time: \"2027-01-02 10:00:00\", \"2027-01-02T10:00Z\", "
                       "\"10:00\", \"today\", \"yesterday\", \"now\", \"-10min\", \"2 h ago\"";
            return -1;
        }
        (a == "--since" ? f->since : f->until) = local_time_text(t);
    }
    return 1;
}

// Collects the local endpoints that direction_of looks up, so a listener has to be noted before
// the connections it accepted are classified.
void note_listening(const report_fields &r, listening_set *set)
{
    if (r.event_id == "LISTENING")
        set->insert({r.src_ip, r.src_port});
}

report_direction direction_of(const report_fields &r, const listening_set &listening,
                              const port_range &ephemeral)
{
    if (r.event_id == "LISTENING")
        return report_direction::listen;
    const char *any = r.src_ip.find(':') != std::string::npos ? "::" : "0.0.0.0";
    if (listening.count({r.src_ip, r.src_port}) || listening.count({any, r.src_port}))
        return report_direction::in;
    auto outbound_port = [&](long p) { return p >= ephemeral.low && p <= ephemeral.high; };
    // With a range of 32768 to 60999, local port 40000 to remote port 443 is out. If both ports
    // lie in the range, they do not tell the sides apart and the result is unknown. The listener
    // test comes first, so a service on a port within the range still counts as in.
    if (r.dst_port >= 0 && outbound_port(r.src_port) && !outbound_port(r.dst_port))
        return report_direction::out;
    return report_direction::unknown;
}

bool query_matches(const query_filter &f, const report_fields &r, report_direction d,
                   const std::string &name)
{
    // Criteria are joined by "and", and an unset one is passed over. For pid and port a negative
    // value means unset, because 0 can be asked for.
    if (f.pid >= 0 && r.pid != f.pid)
        return false;
    if (!f.process.empty() && !glob_match(f.process.c_str(), r.process.c_str()))
        return false;
    if (!f.user.empty() && !glob_match(f.user.c_str(), r.user.c_str()))
        return false;
    // Either end may have the port, so --port 443 finds both the clients and the server of that
    // service.
    if (f.port >= 0 && r.src_port != f.port && r.dst_port != f.port)
        return false;
    if (f.has_direction && d != f.direction)
        return false;
    if (f.has_dest) {
        bool hit = address_in(f.dest, r.dst_ip);
        /* A DNS report's results: addresses separated by commas. */
        for (size_t at = 0; !hit && r.event_id == "DNS_QUERY" && at < r.query_results.size();) {
            size_t comma = r.query_results.find(',', at);
            // With no further comma the length is huge, and substr cuts it to the rest of the
            // text. Entries that are not addresses fail in address_in and are skipped.
            std::string one = r.query_results.substr(at, comma - at);
            while (!one.empty() && one[0] == ' ')
                one.erase(0, 1);
            hit = address_in(f.dest, one);
            at = comma == std::string::npos ? r.query_results.size() : comma + 1;
        }
        if (!hit)
            return false;
    }
    if (!f.name.empty()) {
        // A DNS report is matched by the name it asked for, others by the name the caller passed
        // in. The match ignores case, and a report without a name fails even against "*".
        const std::string &n = r.event_id == "DNS_QUERY" ? r.query_name : name;
        if (n.empty() || !glob_match(f.name.c_str(), n.c_str(), true))
            return false;
    }
    // Both bounds are inclusive: a report whose time equals since or until is kept.
    if (!f.since.empty() && r.time < f.since)
        return false;
    if (!f.until.empty() && r.time > f.until)
        return false;
    return true;
}

std::vector<std::string> query_needles(const query_filter &f)
{
    // The needles are a coarse test on the raw line: port 80 is also found inside 8080, so
    // query_matches still has to decide. The name gives none because it matches without regard to
    // case, and the destination none because it is compared by value rather than as text.
    std::vector<std::string> needles;
    auto add = [&](const std::string &s) {
        if (!s.empty() && plain_text(s))
            needles.push_back(s);
    };
    if (f.pid >= 0)
        add(std::to_string(f.pid));
    add(longest_literal(f.process));
    add(longest_literal(f.user));
    if (f.port >= 0)
        add(std::to_string(f.port));
    // Of the directions, only listen is written in the report itself, as its event id; in and out
    // are worked out by direction_of and leave no text to look for.
    if (f.has_direction && f.direction == report_direction::listen)
        add("LISTENING");
    return needles;
}
