/*
 * etw.cpp - the ETW capture stand-in (zel_etw.2.so).
 *
 * One caller registers one callback with etw_set_cb; the module then calls it
 * from a capture thread of its own for every event whose type bit is in the
 * registered mask.  Where the events come from is a "source", a small table
 * entry {name, start, stop} chosen by config/etw.ini:
 *
 *   [capture]
 *   source      = auto | ebpf | netlink | replay    (default auto)
 *   poll_ms     = 200             (netlink: period of the socket-table poll)
 *   replay_file = var/cache/replay.txt   (relative to "@/..")
 *   follow      = 0 | 1           (1: keep playing appended lines)
 *
 * The live sources watch this host (etw_sources.h): "ebpf" loads a kernel
 * program that reports every connect, accept and listen as it happens;
 * "netlink" polls the kernel's socket table; "auto" tries ebpf and falls
 * back to netlink, logging which one runs and why.  A live source that
 * cannot start fails the registration.
 *
 * The replay source plays a text file from its start, one event a line:
 *
 *   net DIRECTION PID SADDR SPORT DADDR DPORT STATUS [CARRY16HEX]   type 2
 *   listen TYPE PID LADDR LPORT                                     type 6
 *   raw EVENT_TYPE HEXBYTES          up to 64 bytes, the rest zero
 *   sleep MS                         at most 60000, cut short by unregistering
 *   # comment, or a blank line
 *
 * Addresses are dotted IPv4 text and ports decimal; both are written into the
 * record in network byte order.  SADDR/SPORT is always this host's side.  A
 * PID of "self" is this process.  A malformed line is logged with its number
 * and skipped.
 *
 * Registration rules a caller may rely on:
 *   - etw_set_cb(mask, cb) stops any running capture (joining its thread),
 *     then starts a fresh one that plays the file from its start.  When the
 *     new registration fails (-1), nothing stays registered: the caller
 *     asked to replace its callback, so the old one is not kept either.
 *   - A missing replay file fails the registration when follow = 0 (there is
 *     nothing to play and the caller's retry will find the file later); with
 *     follow = 1 the registration succeeds and the thread waits for the file.
 *   - etw_set_cb(mask, null) returns only when the callback is not running
 *     and will never run again.  Called from inside the callback it cannot
 *     wait for itself: it marks the capture stopped and returns, and the
 *     callback is not called again after the running call returns.
 *     Registering from inside the callback restarts the play from the start
 *     with the new callback once the running call returns; a live source
 *     keeps running and hands its next event to the new callback.
 *   - The capture thread holds no lock while it calls the callback.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/etw_record.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t REPLAY_LINE_MAX = 4096;      /* longer lines are skipped whole */
constexpr uint32_t REPLAY_SLEEP_MAX_MS = 60000;
constexpr int REPLAY_POLL_MS = 20;            /* follow / wait-for-file poll */
constexpr size_t RAW_RECORD_SIZE = 64;        /* every record handed over is this big */
constexpr const char *ETW_INI = "@/../config/etw.ini";
constexpr const char *DEFAULT_REPLAY_FILE = "var/cache/replay.txt";
constexpr const char *DEFAULT_SOURCE = "auto";
constexpr uint32_t DEFAULT_POLL_MS = 200;

/* ---- sessions ---------------------------------------------------------- */

struct capture_settings {
    std::string source;
    std::string replay_path; /* resolved */
    bool follow = false;
    uint32_t poll_ms = DEFAULT_POLL_MS;
};

/*
 * One registration and the thread that serves it.  cb, mask, settings,
 * restart and self_stop are set by the registering thread before the capture
 * thread starts, and afterwards touched only by the capture thread itself
 * (re-registration from inside the callback), so they need no lock.  Other
 * threads touch only `stop`, and `lock`/`wake`, which exist so that a
 * sleeping or polling capture thread wakes at once when stopped.
 */
struct capture_session {
    etw_callback cb = nullptr;
    uint32_t mask = 0;
    capture_settings settings;
    bool restart = false;   /* re-registered from inside the callback */
    bool self_stop = false; /* unregistered from inside the callback */
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable wake;
    std::thread thread;
    /* The live source that serves the session, opened by the registering
     * thread and from then on owned by the capture thread. */
    netlink_source *netlink = nullptr;
    ebpf_source *ebpf = nullptr;
};

struct capture_source {
    const char *name;
    int (*start)(capture_session &session);
    void (*stop)(capture_session &session);
};

int replay_start(capture_session &session);
int ebpf_start(capture_session &session);
int netlink_start(capture_session &session);
int auto_start(capture_session &session);
void session_stop(capture_session &session);

const capture_source k_sources[] = {
    {"auto", auto_start, session_stop},
    {"ebpf", ebpf_start, session_stop},
    {"netlink", netlink_start, session_stop},
    {"replay", replay_start, session_stop},
};

/* Registrations from outside the capture thread are serialised by g_control,
 * which guards g_session and g_source.  The capture thread never takes it,
 * so a join under it cannot deadlock with a callback. */
std::mutex g_control;
std::unique_ptr<capture_session> g_session;
const capture_source *g_source = nullptr;

/* The capture thread that is running and the session it serves, set and
 * cleared by that thread itself, so that etw_set_cb recognises a call from
 * inside the callback without taking g_control.  At most one capture thread
 * runs at a time (the old one is joined before a new one starts), and only
 * that thread ever finds its own id here, so the session it reads is its
 * own and alive.  (Not a thread_local: dynamic TLS of a dlopen'ed module
 * trips LeakSanitizer's thread scan.) */
std::atomic<std::thread::id> g_capture_thread{};
std::atomic<capture_session *> g_capture_session{nullptr};

/* The session whose capture thread is the calling thread, or null. */
capture_session *own_session()
{
    if (g_capture_thread.load(std::memory_order_acquire) != std::this_thread::get_id())
        return nullptr;
    return g_capture_session.load(std::memory_order_relaxed);
}

bool stopping(const capture_session &s) { return s.self_stop || s.stop.load(std::memory_order_acquire); }

/* Waits up to ms; true when the wait was cut short by a stop. */
bool wait_interrupted(capture_session &s, uint32_t ms)
{
    std::unique_lock<std::mutex> lk(s.lock);
    return s.wake.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping(s); });
}

void request_stop(capture_session &s)
{
    {
        std::lock_guard<std::mutex> lk(s.lock);
        s.stop.store(true, std::memory_order_release);
    }
    s.wake.notify_all();
}

/* ---- settings ---------------------------------------------------------- */

bool parse_u32(const std::string &text, uint32_t max, uint32_t &out);

int resolve_replay_path(const char *value, std::string &out)
{
    char buf[4096];
    if (value[0] == '/') {
        out = value;
        return 0;
    }
    std::string rel = std::string("@/../") + value;
    if (dirutils_path_transform(rel.c_str(), buf, sizeof buf) != 0) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: replay_file %s: path too long", value);
        return -1;
    }
    out = buf;
    return 0;
}

/* Reads config/etw.ini; a missing file or key takes its default. */
int load_settings(capture_settings &out)
{
    char path[4096];
    if (dirutils_path_transform(ETW_INI, path, sizeof path) != 0) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot resolve %s", ETW_INI);
        return -1;
    }
    ini_file *ini = ini_file_load(path);
    const char *source = ini ? ini_file_get(ini, "capture", "source") : nullptr;
    const char *replay = ini ? ini_file_get(ini, "capture", "replay_file") : nullptr;
    const char *follow = ini ? ini_file_get(ini, "capture", "follow") : nullptr;
    const char *poll = ini ? ini_file_get(ini, "capture", "poll_ms") : nullptr;
    out.source = source && *source ? source : DEFAULT_SOURCE;
    int rc = 0;
    out.poll_ms = DEFAULT_POLL_MS;
    if (poll && *poll && (!parse_u32(poll, kNetlinkMaxPollMs, out.poll_ms) || out.poll_ms < kNetlinkMinPollMs)) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "etw: poll_ms = %s in %s is not %u to %u", poll, path,
                     (unsigned)kNetlinkMinPollMs, (unsigned)kNetlinkMaxPollMs);
        rc = -1;
    }
    if (follow && strcmp(follow, "0") != 0 && strcmp(follow, "1") != 0) {
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: follow = %s in %s is neither 0 nor 1", follow, path);
        rc = -1;
    }
    out.follow = follow && strcmp(follow, "1") == 0;
    if (rc == 0)
        rc = resolve_replay_path(replay && *replay ? replay : DEFAULT_REPLAY_FILE, out.replay_path);
    if (ini)
        ini_file_free(ini);
    return rc;
}

const capture_source *find_source(const std::string &name)
{
    for (const capture_source &s : k_sources)
        if (name == s.name)
            return &s;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                 "etw: capture source \"%s\" is not available (auto, ebpf, netlink or replay)", name.c_str());
    return nullptr;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* A registration the source can serve: the file is there or will be waited for. */
bool replay_can_start(const capture_settings &s)
{
    if (s.follow || file_exists(s.replay_path))
        return true;
    error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: replay file %s missing",
                 s.replay_path.c_str());
    return false;
}

/* ---- replay lines ------------------------------------------------------ */

/* The record of one line, ready to hand over. */
struct replay_event {
    int32_t type = 0;
    alignas(8) unsigned char bytes[RAW_RECORD_SIZE] = {};
};

enum class line_kind { skip, event, sleep, bad };

struct parsed_line {
    line_kind kind = line_kind::skip;
    replay_event event;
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

bool parse_u32(const std::string &text, uint32_t max, uint32_t &out)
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

bool parse_i32(const std::string &text, int32_t &out)
{
    bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude;
    if (!parse_u32(negative ? text.substr(1) : text, negative ? 0x80000000u : 0x7FFFFFFFu, magnitude))
        return false;
    out = negative ? (int32_t)(0u - magnitude) : (int32_t)magnitude;
    return true;
}

bool parse_pid(const std::string &text, uint32_t &out)
{
    if (text == "self") {
        out = (uint32_t)getpid();
        return true;
    }
    return parse_u32(text, UINT32_MAX, out);
}

/* Dotted IPv4 text to the address in network byte order. */
bool parse_addr(const std::string &text, uint32_t &out)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    out = a.s_addr;
    return true;
}

/* Decimal port to network byte order. */
bool parse_port(const std::string &text, uint16_t &out)
{
    uint32_t v;
    if (!parse_u32(text, 65535, v))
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

parsed_line parse_net(const std::vector<std::string> &f)
{
    if (f.size() != 8 && f.size() != 9)
        return bad("net takes DIRECTION PID SADDR SPORT DADDR DPORT STATUS [CARRY16HEX]");
    etw_record r{};
    if (!parse_u32(f[1], UINT32_MAX, r.direction))
        return bad("bad direction");
    if (!parse_pid(f[2], r.pid))
        return bad("bad pid");
    if (!parse_addr(f[3], r.saddr) || !parse_addr(f[5], r.daddr))
        return bad("bad address");
    if (!parse_port(f[4], r.sport) || !parse_port(f[6], r.dport))
        return bad("bad port");
    if (!parse_u32(f[7], UINT32_MAX, r.connect_status))
        return bad("bad status");
    size_t n = 0;
    if (f.size() == 9 && (f[8].size() != 16 || !parse_hex(f[8], r.carry, sizeof r.carry, n)))
        return bad("carry must be 16 hex digits");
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
    if (!parse_u32(f[1], UINT32_MAX, r.direction))
        return bad("bad listen type");
    if (!parse_pid(f[2], r.pid))
        return bad("bad pid");
    if (!parse_addr(f[3], r.saddr))
        return bad("bad address");
    if (!parse_port(f[4], r.sport))
        return bad("bad port");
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
    if (!parse_hex(f[2], p.event.bytes, RAW_RECORD_SIZE, n))
        return bad("bad hex bytes (at most 64 bytes, two digits each)");
    return p;
}

parsed_line parse_sleep(const std::vector<std::string> &f)
{
    parsed_line p;
    if (f.size() != 2 || !parse_u32(f[1], REPLAY_SLEEP_MAX_MS, p.sleep_ms))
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

/* ---- the replay thread ------------------------------------------------- */

bool in_mask(uint32_t mask, int32_t type) { return type >= 0 && type < 32 && (mask >> type & 1u); }

/* Plays one line; false when the play must end (stopped or restarted). */
bool play_line(capture_session &s, const std::string &line, unsigned line_no)
{
    parsed_line p = parse_line(line);
    switch (p.kind) {
    case line_kind::skip:
        break;
    case line_kind::bad:
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "etw: replay file %s line %u malformed (%s), skipped",
                     s.settings.replay_path.c_str(), line_no, p.error);
        break;
    case line_kind::sleep:
        wait_interrupted(s, p.sleep_ms);
        break;
    case line_kind::event:
        if (in_mask(s.mask, p.event.type))
            s.cb(p.event.type, p.event.bytes);
        break;
    }
    return !stopping(s) && !s.restart;
}

/* Splits the bytes read from the file into lines, bounding their length. */
struct line_splitter {
    std::string pending;     /* the start of a line whose end is not read yet */
    bool overlong = false;   /* inside a line that passed the limit */
    unsigned line_no = 0;    /* number of the last completed line */
};

/* Feeds the bytes and plays every completed line; false when the play ends. */
bool feed(capture_session &s, line_splitter &sp, const char *data, size_t n)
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
                         s.settings.replay_path.c_str(), sp.line_no, (unsigned)REPLAY_LINE_MAX);
            continue;
        }
        std::string line;
        line.swap(sp.pending);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!play_line(s, line, sp.line_no))
            return false;
    }
    return true;
}

/* Opens the replay file; with follow it waits for the file to appear.
 * -1 when stopped meanwhile or (without follow) the file is missing. */
int open_replay(capture_session &s)
{
    bool logged = false;
    for (;;) {
        int fd = open(s.settings.replay_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (!logged) {
            error_output(s.settings.follow ? LOG_INFO : LOG_ERROR, __FILE_NAME__, __LINE__,
                         "etw: replay file %s cannot be opened: %s%s", s.settings.replay_path.c_str(),
                         strerror(errno), s.settings.follow ? ", waiting for it" : "");
            logged = true;
        }
        if (!s.settings.follow || wait_interrupted(s, REPLAY_POLL_MS) || s.restart)
            return -1;
    }
}

/* Plays the file from its start; with follow keeps reading what is appended.
 * A final line without its newline is played at the end of a plain play; a
 * follower waits for the newline, since the writer may be in mid-line. */
void play_replay(capture_session &s)
{
    int fd = open_replay(s);
    if (fd < 0)
        return;
    line_splitter sp;
    char buf[8192];
    bool going = true;
    while (going && !stopping(s) && !s.restart) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            going = feed(s, sp, buf, (size_t)n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0) {
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: reading %s failed: %s",
                         s.settings.replay_path.c_str(), strerror(errno));
            break;
        } else if (s.settings.follow) {
            wait_interrupted(s, REPLAY_POLL_MS);
        } else {
            if (!sp.pending.empty() || sp.overlong)
                feed(s, sp, "\n", 1);
            break;
        }
    }
    close(fd);
}

void replay_thread(capture_session *s)
{
    g_capture_session.store(s, std::memory_order_relaxed);
    g_capture_thread.store(std::this_thread::get_id(), std::memory_order_release);
    do {
        s->restart = false;
        play_replay(*s);
    } while (s->restart && !stopping(*s));
    g_capture_thread.store(std::thread::id(), std::memory_order_release);
    g_capture_session.store(nullptr, std::memory_order_relaxed);
}

int replay_start(capture_session &s)
{
    if (!replay_can_start(s.settings))
        return -1;
    try {
        s.thread = std::thread(replay_thread, &s);
    } catch (const std::system_error &e) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot start capture thread: %s",
                     e.what());
        return -1;
    }
    return 0;
}

void session_stop(capture_session &s)
{
    request_stop(s);
    if (s.thread.joinable())
        s.thread.join();
    netlink_close(s.netlink);
    ebpf_close(s.ebpf);
    s.netlink = nullptr;
    s.ebpf = nullptr;
}

/* ---- the live sources -------------------------------------------------- */

bool sink_wait(void *ctx, uint32_t ms)
{
    auto *s = static_cast<capture_session *>(ctx);
    return ms ? wait_interrupted(*s, ms) : stopping(*s);
}

void sink_deliver(void *ctx, int32_t type, const etw_record &record)
{
    auto *s = static_cast<capture_session *>(ctx);
    if (stopping(*s) || !in_mask(s->mask, type))
        return;
    /* The callback reads the record in place and may read up to the size
     * every record of this module has. */
    alignas(8) unsigned char bytes[RAW_RECORD_SIZE] = {};
    memcpy(bytes, &record, sizeof record);
    s->cb(type, bytes);
}

void live_thread(capture_session *s)
{
    g_capture_session.store(s, std::memory_order_relaxed);
    g_capture_thread.store(std::this_thread::get_id(), std::memory_order_release);
    capture_sink sink{s, sink_wait, sink_deliver};
    if (s->ebpf)
        ebpf_run(s->ebpf, sink);
    else
        netlink_run(s->netlink, sink);
    g_capture_thread.store(std::thread::id(), std::memory_order_release);
    g_capture_session.store(nullptr, std::memory_order_relaxed);
}

int start_live_thread(capture_session &s)
{
    try {
        s.thread = std::thread(live_thread, &s);
    } catch (const std::system_error &e) {
        error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "etw: cannot start capture thread: %s", e.what());
        netlink_close(s.netlink);
        ebpf_close(s.ebpf);
        s.netlink = nullptr;
        s.ebpf = nullptr;
        return -1;
    }
    return 0;
}

/* Which source runs is the first thing a person starting the agent wants to
 * know: the choice goes to standard error as well as to the log. */
void announce(int level, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    tav_vformat(text, sizeof text, format, ap);
    va_end(ap);
    error_output(level, __FILE_NAME__, __LINE__, "%s", text);
    fprintf(stderr, "%s\n", text);
}

int ebpf_start(capture_session &s)
{
    std::string why;
    s.ebpf = ebpf_open(why);
    if (!s.ebpf) {
        announce(LOG_ERROR, "etw: capture source ebpf cannot run: %s", why.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source ebpf runs");
    return start_live_thread(s);
}

int netlink_start(capture_session &s)
{
    std::string why;
    s.netlink = netlink_open(s.settings.poll_ms, why);
    if (!s.netlink) {
        announce(LOG_ERROR, "etw: capture source netlink cannot run: %s", why.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source netlink runs, polling every %u ms",
                 (unsigned)s.settings.poll_ms);
    return start_live_thread(s);
}

int auto_start(capture_session &s)
{
    std::string why_not_ebpf, why_not_netlink;
    s.ebpf = ebpf_open(why_not_ebpf);
    if (s.ebpf) {
        announce(LOG_INFO, "etw: capture source auto: ebpf runs");
        return start_live_thread(s);
    }
    s.netlink = netlink_open(s.settings.poll_ms, why_not_netlink);
    if (!s.netlink) {
        announce(LOG_ERROR, "etw: capture source auto: neither ebpf (%s) nor netlink (%s) can run", why_not_ebpf.c_str(),
                     why_not_netlink.c_str());
        return -1;
    }
    announce(LOG_INFO, "etw: capture source auto: netlink runs, polling every %u ms, because ebpf cannot: %s",
                 (unsigned)s.settings.poll_ms, why_not_ebpf.c_str());
    return start_live_thread(s);
}

/* ---- registration ------------------------------------------------------ */

/* Ends the current registration; g_control is held. */
void stop_current()
{
    if (!g_session)
        return;
    g_source->stop(*g_session);
    g_session.reset();
    g_source = nullptr;
}

/* etw_set_cb called by the callback itself, on the capture thread. */
int32_t set_from_capture_thread(capture_session &s, uint32_t mask, etw_callback cb)
{
    if (!cb) {
        s.self_stop = true;
        return 0;
    }
    if (s.ebpf || s.netlink) {
        /* A live source has no start to go back to: it goes on watching
         * and hands the next event to the new callback. */
        s.cb = cb;
        s.mask = mask;
        return 0;
    }
    capture_settings settings;
    if (load_settings(settings) != 0 || !find_source(settings.source) ||
        settings.source != "replay" || !replay_can_start(settings)) {
        s.self_stop = true;
        return -1;
    }
    s.cb = cb;
    s.mask = mask;
    s.settings = settings;
    s.self_stop = false;
    s.restart = true;
    return 0;
}

/* Stops the capture when the module is unloaded with a callback still set. */
struct unload_guard {
    ~unload_guard()
    {
        std::lock_guard<std::mutex> g(g_control);
        if (g_session && g_session->thread.joinable() &&
            g_session->thread.get_id() == std::this_thread::get_id()) {
            g_session->stop.store(true);
            g_session->thread.detach();
            g_session.release(); /* still in use by this very thread */
            return;
        }
        stop_current();
    }
} g_unload_guard;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t etw_set_cb(uint32_t mask, etw_callback cb)
{
    if (capture_session *own = own_session())
        return set_from_capture_thread(*own, mask, cb);

    std::lock_guard<std::mutex> g(g_control);
    stop_current();
    if (!cb)
        return 0;
    capture_settings settings;
    if (load_settings(settings) != 0)
        return -1;
    const capture_source *source = find_source(settings.source);
    if (!source)
        return -1;
    auto session = std::make_unique<capture_session>();
    session->cb = cb;
    session->mask = mask;
    session->settings = settings;
    if (source->start(*session) != 0)
        return -1;
    g_session = std::move(session);
    g_source = source;
    return 0;
}
