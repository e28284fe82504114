/*
 * etw_replay.cpp - the "replay" capture source: plays a text file of
 * events, from its start, one event a line:
 *
 *   net DIRECTION PID SADDR SPORT DADDR DPORT STATUS [CARRY16HEX]   type 2
 *   listen TYPE PID LADDR LPORT                                     type 6
 *   raw EVENT_TYPE HEXBYTES          up to 64 bytes, the rest zero
 *   sleep MS                         at most 60000, cut short by a stop
 *   # comment, or a blank line
 *
 * Addresses are dotted IPv4 text and ports decimal; both are written into the
 * record in network byte order.  An address may also be IPv6 text, as a
 * dual-stack socket shows it: an IPv4-mapped one (::ffff:10.0.0.5) plays as
 * its IPv4 address, any other makes the line an IPv6 event, played through
 * the sink's deliver6 as an etw_record6.  The two addresses of a net line
 * are of one family (a socket's two ends are).  SADDR/SPORT is always this host's side.  A
 * PID of "self" is this process.  A malformed line is logged with its number
 * and skipped.  With follow the play goes on with what is appended to the
 * file (and waits for the file if it does not exist yet).
 *
 * Runs on the capture thread of etw.cpp until the sink says the play ends
 * (a stop, or a registration that starts the play over); it keeps no state
 * between plays.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/etw_record.h"
#include "platform/win32.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t REPLAY_LINE_MAX = 4096;      /* longer lines are skipped whole */
constexpr uint32_t REPLAY_SLEEP_MAX_MS = 60000;
constexpr int REPLAY_POLL_MS = 20;            /* follow / wait-for-file poll */

/* ---- replay lines ------------------------------------------------------ */

/* The record of one line, ready to hand over. */
struct replay_event {
    int32_t type = 0;
    alignas(8) unsigned char bytes[kCaptureRecordSize] = {};
};

enum class line_kind { skip, event, event6, sleep, bad };

struct parsed_line {
    line_kind kind = line_kind::skip;
    replay_event event;
    etw_record6 event6{}; /* of an event6 line, whose type is event.type */
    uint32_t sleep_ms = 0;
    const char *error = nullptr;
};

std::vector<std::string> split_blanks(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            j++;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

bool parse_i32(const std::string &text, int32_t &out)
{
    bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude;
    if (!parse_decimal(negative ? text.substr(1) : text, negative ? 0x80000000u : 0x7FFFFFFFu, magnitude))
        return false;
    out = negative ? (int32_t)(0u - magnitude) : (int32_t)magnitude;
    return true;
}

bool parse_pid(const std::string &text, uint32_t &out)
{
    if (text == "self") {
        out = (uint32_t)GetCurrentProcessId();
        return true;
    }
    return parse_decimal(text, UINT32_MAX, out);
}

enum class addr_form { ipv4, ipv6, bad };

/* Dotted IPv4 text, or IPv4-mapped IPv6 text, to the IPv4 address in
 * network byte order (out4); other IPv6 text to its 16 bytes (out6). */
addr_form parse_addr(const std::string &text, uint32_t &out4, uint8_t (&out6)[16])
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
        out4 = a.s_addr;
        return addr_form::ipv4;
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1)
        return addr_form::bad;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) {
        memcpy(out6, a6.s6_addr, sizeof out6);
        return addr_form::ipv6;
    }
    memcpy(&out4, &a6.s6_addr[12], sizeof out4);
    return addr_form::ipv4;
}

/* Both addresses of a line: of one family, or bad. */
addr_form parse_addrs(const std::string &a, etw_record &r, etw_record6 &r6, const std::string &b)
{
    addr_form fa = parse_addr(a, r.saddr, r6.saddr), fb = parse_addr(b, r.daddr, r6.daddr);
    return fa == fb ? fa : addr_form::bad;
}

/* Decimal port to network byte order. */
bool parse_port(const std::string &text, uint16_t &out)
{
    uint32_t v;
    if (!parse_decimal(text, 65535, v))
        return false;
    out = htons((uint16_t)v);
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Hex text (two digits a byte) into out; false for odd length, a non-hex
 * character or more than max bytes. */
bool parse_hex(const std::string &text, unsigned char *out, size_t max, size_t &count)
{
    if (text.size() % 2 != 0 || text.size() / 2 > max)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    count = text.size() / 2;
    return true;
}

parsed_line bad(const char *why)
{
    parsed_line p;
    p.kind = line_kind::bad;
    p.error = why;
    return p;
}

/* An IPv6 line: the fields the IPv4 record took, with the addresses of r6. */
parsed_line event6_line(int32_t type, const etw_record &r, const etw_record6 &r6)
{
    parsed_line p;
    p.kind = line_kind::event6;
    p.event.type = type;
    p.event6 = record6_of(r, r6.saddr, r6.daddr);
    return p;
}

parsed_line parse_net(const std::vector<std::string> &f)
{
    if (f.size() != 8 && f.size() != 9)
        return bad("net takes DIRECTION PID SADDR SPORT DADDR DPORT STATUS [CARRY16HEX]");
    etw_record r{};
    etw_record6 r6{};
    if (!parse_decimal(f[1], UINT32_MAX, r.direction))
        return bad("bad direction");
    if (!parse_pid(f[2], r.pid))
        return bad("bad pid");
    addr_form form = parse_addrs(f[3], r, r6, f[5]);
    if (form == addr_form::bad)
        return bad("bad address, or addresses of two families");
    if (!parse_port(f[4], r.sport) || !parse_port(f[6], r.dport))
        return bad("bad port");
    if (!parse_decimal(f[7], UINT32_MAX, r.connect_status))
        return bad("bad status");
    size_t n = 0;
    if (f.size() == 9 && (f[8].size() != 16 || !parse_hex(f[8], r.carry, sizeof r.carry, n)))
        return bad("carry must be 16 hex digits");
    if (form == addr_form::ipv6)
        return event6_line(ETW_EVENT_NETWORK, r, r6);
    parsed_line p;
    p.kind = line_kind::event;
    p.event.type = ETW_EVENT_NETWORK;
    memcpy(p.event.bytes, &r, sizeof r);
    return p;
}

parsed_line parse_listen(const std::vector<std::string> &f)
{
    if (f.size() != 5)
        return bad("listen takes TYPE PID LADDR LPORT");
    etw_record r{};
    etw_record6 r6{};
    if (!parse_decimal(f[1], UINT32_MAX, r.direction))
        return bad("bad listen type");
    if (!parse_pid(f[2], r.pid))
        return bad("bad pid");
    addr_form form = parse_addr(f[3], r.saddr, r6.saddr);
    if (form == addr_form::bad)
        return bad("bad address");
    if (!parse_port(f[4], r.sport))
        return bad("bad port");
    if (form == addr_form::ipv6)
        return event6_line(ETW_EVENT_LISTEN, r, r6);
    parsed_line p;
    p.kind = line_kind::event;
    p.event.type = ETW_EVENT_LISTEN;
    memcpy(p.event.bytes, &r, sizeof r);
    return p;
}

parsed_line parse_raw(const std::vector<std::string> &f)
{
    if (f.size() != 3)
        return bad("raw takes EVENT_TYPE HEXBYTES");
    parsed_line p;
    p.kind = line_kind::event;
    if (!parse_i32(f[1], p.event.type))
        return bad("bad event type");
    size_t n = 0;
    if (!parse_hex(f[2], p.event.bytes, kCaptureRecordSize, n))
        return bad("bad hex bytes (at most 64 bytes, two digits each)");
    return p;
}

parsed_line parse_sleep(const std::vector<std::string> &f)
{
    parsed_line p;
    if (f.size() != 2 || !parse_decimal(f[1], REPLAY_SLEEP_MAX_MS, p.sleep_ms))
        return bad("sleep takes MS from 0 to 60000");
    p.kind = line_kind::sleep;
    return p;
}

parsed_line parse_line(const std::string &line)
{
    std::vector<std::string> f = split_blanks(line);
    if (f.empty() || f[0][0] == '#')
        return {};
    if (f[0] == "net")
        return parse_net(f);
    if (f[0] == "listen")
        return parse_listen(f);
    if (f[0] == "raw")
        return parse_raw(f);
    if (f[0] == "sleep")
        return parse_sleep(f);
    return bad("unknown line kind");
}

/* ---- the play ---------------------------------------------------------- */

/* One play of the file, on the capture thread. */
struct replay_play {
    const std::string &path;
    bool follow;
    const capture_sink &sink;
    bool ended() const { return sink.wait(sink.ctx, 0); }
    /* Waits up to ms; true when the play must end. */
    bool pause(uint32_t ms) const { return sink.wait(sink.ctx, ms); }
};

/* Plays one line; false when the play must end (stopped or restarted). */
bool play_line(const replay_play &r, const std::string &line, unsigned line_no)
{
    parsed_line p = parse_line(line);
    switch (p.kind) {
    case line_kind::skip:
        break;
    case line_kind::bad:
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: replay file %s line %u malformed (%s), skipped",
                     r.path.c_str(), line_no, p.error);
        break;
    case line_kind::sleep:
        r.pause(p.sleep_ms);
        break;
    case line_kind::event6:
        r.sink.deliver6(r.sink.ctx, p.event.type, p.event6);
        break;
    case line_kind::event:
        r.sink.deliver(r.sink.ctx, p.event.type, p.event.bytes, sizeof p.event.bytes);
        break;
    }
    return !r.ended();
}

/* Splits the bytes read from the file into lines, bounding their length. */
struct line_splitter {
    std::string pending;     /* the start of a line whose end is not read yet */
    bool overlong = false;   /* inside a line that passed the limit */
    unsigned line_no = 0;    /* number of the last completed line */
};

/* Feeds the bytes and plays every completed line; false when the play ends. */
bool feed(const replay_play &r, line_splitter &sp, const char *data, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (c != '\n') {
            if (sp.overlong)
                continue;
            sp.pending.push_back(c);
            if (sp.pending.size() > REPLAY_LINE_MAX) {
                sp.overlong = true;
                sp.pending.clear();
            }
            continue;
        }
        sp.line_no++;
        if (sp.overlong) {
            sp.overlong = false;
            error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                         "etw: replay file %s line %u longer than %u bytes, skipped",
                         r.path.c_str(), sp.line_no, (unsigned)REPLAY_LINE_MAX);
            continue;
        }
        std::string line;
        line.swap(sp.pending);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!play_line(r, line, sp.line_no))
            return false;
    }
    return true;
}

/* Opens the replay file; with follow it waits for the file to appear.
 * -1 when the play ended meanwhile or (without follow) the file is missing. */
int open_replay(const replay_play &r)
{
    bool logged = false;
    for (;;) {
        int fd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (!logged) {
            error_output(r.follow ? LOG_INFO : LOG_ERROR, __FILE_NAME__, __LINE__,
                         "etw: replay file %s cannot be opened: %s%s", r.path.c_str(),
                         strerror(errno), r.follow ? ", waiting for it" : "");
            logged = true;
        }
        if (!r.follow || r.pause(REPLAY_POLL_MS))
            return -1;
    }
}

} // namespace

bool replay_can_start(const std::string &path, bool follow)
{
    struct stat st;
    if (follow || stat(path.c_str(), &st) == 0)
        return true;
    error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: replay file %s missing", path.c_str());
    return false;
}

/* Plays the file from its start; with follow keeps reading what is appended.
 * A final line without its newline is played at the end of a plain play; a
 * follower waits for the newline, since the writer may be in mid-line. */
void replay_run(const std::string &path, bool follow, const capture_sink &sink)
{
    replay_play r{path, follow, sink};
    int fd = open_replay(r);
    if (fd < 0)
        return;
    line_splitter sp;
    char buf[8192];
    bool going = true;
    while (going && !r.ended()) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            going = feed(r, sp, buf, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: reading %s failed: %s",
                         path.c_str(), strerror(errno));
            break;
        } else if (follow) {
            r.pause(REPLAY_POLL_MS);
            /* Where the file ends is asked afresh: the Windows C library
             * remembers an end it once read and answers it ever after,
             * unless the descriptor is repositioned. */
            lseek(fd, 0, SEEK_CUR);
        } else {
            if (!sp.pending.empty() || sp.overlong)
                feed(r, sp, "\n", 1);
            break;
        }
    }
    close(fd);
}

bool parse_decimal(const std::string &text, uint32_t max, uint32_t &out)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > max)
        return false;
    out = (uint32_t)v;
    return true;
}
