/*
 * upload_forward.cpp - the forwarder: a thread that sends what the spool
 * holds to one syslog collector named by config/upload2mgr.ini
 * [collector], and remembers in var/spool/upload2mgr/forward.pos how far
 * the collector has taken each kind.
 *
 * Each report line becomes one RFC 5424 message, "<134>1 TIME HOST clt_net
 * PID MSGID - LINE" (facility local0, severity informational; MSGID "net"
 * for kind 3, "dns" for kind 5, "kindN" for any other), framed by octet
 * counting (RFC 6587) on TCP, or on TLS (RFC 5425, upload_forward_link.cpp).
 * The segments of a kind are read in their order (upload_segments.h),
 * following the active one by its file, not its name, across rotation.
 *
 * Delivery is at least once.  Syslog over TCP has no acknowledgement of its
 * own, and a collector that is killed loses what its system had taken but
 * it had not yet written.  So a line counts as taken once the collector's
 * system acknowledged its bytes (the socket's send queue says so) and
 * kSettleMs have passed since; the positions in forward.pos are those of
 * taken lines only.  After a broken connection, and after an agent restart,
 * sending resumes at the taken position: what was in flight (sent, not yet
 * taken; kMaxInFlight bytes at most) may reach the collector twice, nothing
 * is skipped.  A collector that stays away makes the spool grow to its
 * bound and no further (upload_bound.cpp removes the oldest, counting what
 * was not taken).  Reconnection backs off from kRetryMinMs to retry_max_ms;
 * each distinct failure is logged at most once a minute.
 *
 * The report path never waits for the network: it only wakes this thread.
 * Locks: g_fwd_lock guards the state below that both sides read; the
 * report path takes it under g_upload_lock, and the thread never takes
 * g_upload_lock.  The thread's own reading state is its alone.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/config_keys.h"
#include "agent/modules/upload2mgr/upload_forward_link.h"
#include "agent/modules/upload2mgr/upload_internal.h"
#include "agent/modules/upload2mgr/upload_segments.h"
#include "platform/dll.h"

namespace {

constexpr int64_t kSettleMs = 300;
constexpr uint64_t kMaxInFlight = 64ull << 20;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
/* A line longer than this without its newline is no report. */
constexpr size_t kMaxLine = 2 * 1024 * 1024;
constexpr int64_t kRetryMinMs = 100;
constexpr int kConnectTimeoutMs = 5000, kSendTimeoutMs = 15000;
constexpr int64_t kIdleLookMs = 200;
constexpr int64_t kPersistMs = 200;
constexpr int64_t kErrorLogMs = 60 * 1000;
constexpr const char *kPositionFile = "forward.pos";

int64_t mono_ms(void)
{
    using namespace std::chrono;
    return (int64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct forward_config {
    link_config link;
    std::string host; /* HOSTNAME of the messages */
    std::string dir;  /* the spool folder */
    int64_t retry_max_ms = 0;
    bool operator==(const forward_config &o) const
    {
        return link.address == o.link.address && link.port == o.link.port && link.tls == o.link.tls &&
               link.ca_file == o.link.ca_file && link.server_name == o.link.server_name && dir == o.dir &&
               retry_max_ms == o.retry_max_ms;
    }
};

/* Where a kind's taken lines end. */
struct position {
    bool set = false;
    uint64_t dev = 0, ino = 0;
    int64_t offset = 0;
    uint32_t head_crc = 0; /* of the file's first line, so a reused inode is not taken for it */
};

/* ---- shared with the report path and the IPC thread (g_fwd_lock) ------- */

std::mutex g_fwd_lock;
std::condition_variable g_fwd_wake;
bool g_stop;
/* Set by a report, taken by the thread: a report only takes the lock and
 * wakes the thread when it finds it clear, once per batch the thread
 * sends, not once per report. */
std::atomic<bool> g_wake_pending{false};
std::string g_state = "off", g_error;
std::map<int32_t, position> g_taken;        /* by kind */
std::map<int32_t, uint64_t> g_done_number;  /* numbered segments up to this are all taken */
std::thread g_thread;
forward_config g_config;
bool g_running;

void set_state(const char *state, const std::string &error)
{
    std::lock_guard<std::mutex> g(g_fwd_lock);
    g_state = state;
    g_error = error;
}

/* ---- the thread's own ---------------------------------------------------- */

struct seg {
    uint64_t number; /* 0: active */
    uint64_t dev, ino;
    int64_t size;
};

/* What one sent stretch of a kind's lines moved its position to. */
struct in_flight {
    int32_t kind;
    uint64_t stream_end; /* bytes sent on the connection up to its end */
    position after;
    uint64_t number; /* of the file, as known when sent (0: active) */
    int64_t acked_ms = -1;
};

struct reader {
    int32_t kind = 0;
    int fd = -1;
    position at;            /* the next byte to send */
    uint64_t number = 0;    /* of the open file, as last listed */
    std::string pending;    /* read beyond at.offset, not yet a whole line */
    int place_tries = 0;    /* listings that showed AT's file under a name it had left */
};

std::string g_dir;
std::map<int32_t, reader> g_readers;
std::deque<in_flight> g_flight;
uint64_t g_stream_sent;  /* bytes sent on this connection */
uint64_t g_stream_taken; /* of which taken */
int64_t g_persisted_ms;
bool g_persist_due;

/* The last failure logged and when. */
std::string g_logged_error;
int64_t g_logged_ms = -kErrorLogMs;

void log_failure(const std::string &why)
{
    int64_t now = mono_ms();
    if (why == g_logged_error && now - g_logged_ms < kErrorLogMs)
        return;
    error_output(LOG_WARNING, __FILE_NAME__, __LINE__, "upload2mgr: collector %s port %s: %s",
                 g_config.link.address.c_str(), g_config.link.port.c_str(), why.c_str());
    g_logged_error = why;
    g_logged_ms = now;
}

/* The segments of every kind in the folder, in reading order. */
std::map<int32_t, std::vector<seg>> list_segments(void)
{
    std::map<int32_t, std::vector<seg>> out;
    DIR *d = opendir(g_dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        segment_name name;
        struct stat st;
        if (!parse_segment_name(e->d_name, &name) || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        out[name.kind].push_back({name.number, (uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size});
    }
    closedir(d);
    for (auto &[kind, segs] : out)
        std::sort(segs.begin(), segs.end(), [](const seg &a, const seg &b) {
            return (a.number ? a.number : UINT64_MAX) < (b.number ? b.number : UINT64_MAX);
        });
    return out;
}

uint32_t head_crc_of(int fd)
{
    char head[256];
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n <= 0)
        return 0;
    const char *nl = (const char *)memchr(head, '\n', (size_t)n);
    return velmar_crc32(head, (uint32_t)(nl ? nl - head : n));
}

void close_reader(reader &r)
{
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
    r.pending.clear();
}

/* Moves R to the segment S at OFFSET; false, R left as it was, when S is
 * no longer under its listed name (rotated or removed meanwhile: the next
 * listing sees where it went). */
bool open_segment(reader &r, const seg &s, int64_t offset)
{
    char name[48];
    format_segment_name(r.kind, s.number, name, sizeof name);
    int fd = open((g_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (uint64_t)st.st_ino != s.ino || (uint64_t)st.st_dev != s.dev) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    close_reader(r);
    r.fd = fd;
    r.number = s.number;
    r.at = position{true, s.dev, s.ino, offset, head_crc_of(fd)};
    return true;
}

/* Puts R at P, or at the oldest segment of its kind when P's file is gone. */
/* Puts R at P, or at the oldest segment of its kind when P's file is gone
 * (or another file now has its inode).  A file renamed between the
 * listing and the open is looked for again, up to kPlaceTries listings,
 * before it is taken for gone: R is then left without a file and P kept
 * as where it is wanted. */
constexpr int kPlaceTries = 3;
bool oldest_segment(int32_t kind, const std::vector<seg> &segs, seg *out);
void place_reader(reader &r, const position &p, const std::vector<seg> &segs)
{
    close_reader(r);
    r.at = p;
    for (const seg &s : segs)
        if (p.set && s.dev == p.dev && s.ino == p.ino) {
            if (open_segment(r, s, p.offset)) {
                if (r.at.head_crc == p.head_crc)
                    return;
                close_reader(r);
                break;
            }
            if (++r.place_tries < kPlaceTries)
                return;
            break;
        }
    r.place_tries = 0;
    r.at = position();
    seg first;
    if (oldest_segment(r.kind, segs, &first))
        open_segment(r, first, 0);
}

/* The segment NUMBER (0: active) of KIND as its name holds it now. */
bool segment_at(int32_t kind, uint64_t number, seg *out)
{
    char name[48];
    format_segment_name(kind, number, name, sizeof name);
    struct stat st;
    if (fstatat(AT_FDCWD, (g_dir + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    *out = seg{number, (uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size};
    return true;
}

/* The segment that follows number K of KIND: K+1 by its name; past a gap
 * (segments removed for room while K was read) the lowest number the
 * listing SEGS shows past K, the numbers in between asked by name again
 * since the listing may have missed one being renamed; with nothing
 * numbered past K, the active segment - unless it became K+1 meanwhile.
 * False when nothing follows yet. */
constexpr uint64_t kMaxGap = 1024;
bool successor(int32_t kind, uint64_t k, const std::vector<seg> &segs, seg *out)
{
    if (segment_at(kind, k + 1, out))
        return true;
    uint64_t lowest = 0;
    for (const seg &s : segs)
        if (s.number > k && (lowest == 0 || s.number < lowest))
            lowest = s.number;
    if (lowest) {
        for (uint64_t n = k + 1; n < lowest && n <= k + kMaxGap; n++)
            if (segment_at(kind, n, out))
                return true;
        return segment_at(kind, lowest, out);
    }
    seg active;
    if (!segment_at(kind, 0, &active))
        return false;
    if (segment_at(kind, k + 1, out))
        return true; /* rotated between the two looks */
    *out = active;
    return true;
}

/* The oldest segment of KIND, for a reader that starts afresh: the
 * lowest number of SEGS and of a second listing (the first may have missed
 * the one being renamed), and below it whatever numbers still answer by
 * name; the active segment when nothing is numbered. */
bool oldest_segment(int32_t kind, const std::vector<seg> &segs, seg *out)
{
    std::vector<seg> all = segs;
    auto again = list_segments();
    all.insert(all.end(), again[kind].begin(), again[kind].end());
    uint64_t lowest = 0;
    for (const seg &s : all)
        if (s.number && (lowest == 0 || s.number < lowest))
            lowest = s.number;
    if (!lowest)
        return segment_at(kind, 0, out);
    while (lowest > 1 && segment_at(kind, lowest - 1, out))
        lowest--;
    return segment_at(kind, lowest, out) || segment_at(kind, 0, out);
}

/* Moves R on when its file is finished: rotated away and read to its end.
 * True when it moved. */
bool advance(reader &r, const std::vector<seg> &segs)
{
    if (r.fd < 0) {
        seg first;
        if (r.at.set)
            place_reader(r, r.at, segs); /* still looking for its file */
        else if (oldest_segment(r.kind, segs, &first))
            open_segment(r, first, 0);
        return r.fd >= 0;
    }
    size_t at = segs.size();
    for (size_t i = 0; i < segs.size(); i++)
        if (segs[i].ino == r.at.ino && segs[i].dev == r.at.dev)
            at = i;
    if (at < segs.size() && segs[at].number == 0)
        return false; /* still the active one: more may come */
    struct stat st;
    if (fstat(r.fd, &st) != 0)
        return false;
    /* A listing made while the file was being renamed may show it under
     * neither name: only a file with no name left is gone. */
    if (at == segs.size() && st.st_nlink > 0)
        return false;
    if (at < segs.size())
        r.number = segs[at].number;
    /* Rotated: whatever was written before the rename is there to read. */
    if (st.st_size > r.at.offset + (int64_t)r.pending.size())
        return false;
    /* The next segment is the next number, as rotation gives them; looked
     * for by its name, since a listing made while another file is renamed
     * may miss entries.  Only when that number is not there (removed by
     * hand, or ours was removed for room) is the listing asked: the first
     * number past ours, or the active segment.  A removed file's successors
     * are all newer (removal takes the lowest number first). */
    seg next;
    bool found = r.number != 0 ? successor(r.kind, r.number, segs, &next) : !segs.empty();
    if (r.number == 0 && found)
        next = segs[0]; /* gone before its number was seen: all that is left is newer */
    if (!found)
        return false;
    if (next.ino == r.at.ino && next.dev == r.at.dev)
        return false;
    if (!r.pending.empty())
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "upload2mgr: %zu bytes at the end of a %d.jsonl segment are no whole report; not sent",
                     r.pending.size(), (int)r.kind);
    return open_segment(r, next, 0);
}

const char *msgid_of(int32_t kind, char *buf, size_t size)
{
    if (kind == 3)
        return "net";
    if (kind == 5)
        return "dns";
    snprintf(buf, size, "kind%d", (int)kind);
    return buf;
}

/* "<134>1 2027-01-03T03:11:01.123Z HOST clt_net PID MSGID - ", the time UTC. */
std::string message_head(int32_t kind)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    char when[40], id[24], head[512];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(head, sizeof head, "<134>1 %s.%03dZ %s clt_net %d %s - ", when, (int)(ts.tv_nsec / 1000000),
             g_config.host.c_str(), (int)getpid(), msgid_of(kind, id, sizeof id));
    return head;
}

/* Appends R's next whole lines to BATCH as messages, up to kBatchBytes.
 * The count of lines; *bytes their report bytes. */
size_t take_lines(reader &r, std::string &batch, uint64_t *bytes)
{
    size_t lines = 0;
    std::string head;
    while (batch.size() < kBatchBytes && r.fd >= 0) {
        size_t nl = r.pending.find('\n');
        if (nl == std::string::npos) {
            if (r.pending.size() >= kMaxLine) {
                error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                             "upload2mgr: %zu bytes of %d.jsonl without a newline skipped", r.pending.size(),
                             (int)r.kind);
                r.at.offset += (int64_t)r.pending.size();
                r.pending.clear();
            }
            char chunk[kReadChunk];
            ssize_t got = pread(r.fd, chunk, sizeof chunk, r.at.offset + (off_t)r.pending.size());
            struct stat st;
            if (got == 0 && fstat(r.fd, &st) == 0 && st.st_size < r.at.offset) {
                /* Cut shorter than what was sent (by hand: the agent never
                 * does): what it holds now is new. */
                r.at.offset = 0;
                r.pending.clear();
                continue;
            }
            if (got <= 0)
                break;
            r.pending.append(chunk, (size_t)got);
            continue;
        }
        if (nl > 0) {
            if (head.empty())
                head = message_head(r.kind);
            size_t length = head.size() + nl;
            batch += std::to_string(length);
            batch += ' ';
            batch += head;
            batch.append(r.pending, 0, nl);
            *bytes += nl;
            lines++;
        }
        r.pending.erase(0, nl + 1);
        r.at.offset += (int64_t)nl + 1;
    }
    return lines;
}

void persist_positions(void)
{
    std::string text;
    {
        std::lock_guard<std::mutex> g(g_fwd_lock);
        for (const auto &[kind, p] : g_taken)
            if (p.set)
                text += std::to_string(kind) + " " + std::to_string(p.dev) + " " + std::to_string(p.ino) + " " +
                        std::to_string(p.offset) + " " + std::to_string(p.head_crc) + "\n";
    }
    std::string path = g_dir + "/" + kPositionFile, tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        log_failure(std::string("cannot keep the position in ") + path + ": " + strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    g_persisted_ms = mono_ms();
    g_persist_due = false;
}

void load_positions(void)
{
    FILE *f = fopen((g_dir + "/" + kPositionFile).c_str(), "re");
    if (!f)
        return;
    int kind;
    unsigned long long dev, ino, crc;
    long long offset;
    std::lock_guard<std::mutex> g(g_fwd_lock);
    while (fscanf(f, "%d %llu %llu %lld %llu", &kind, &dev, &ino, &offset, &crc) == 5)
        if (offset >= 0)
            g_taken[kind] = position{true, dev, ino, offset, (uint32_t)crc};
    fclose(f);
}

/* Takes the stretches the collector's system acknowledged kSettleMs ago. */
void settle(forward_link *link)
{
    int64_t unacked = link ? link_unacknowledged(link) : -1;
    uint64_t acked = unacked < 0 || (uint64_t)unacked > g_stream_sent ? 0 : g_stream_sent - (uint64_t)unacked;
    int64_t now = mono_ms();
    std::lock_guard<std::mutex> g(g_fwd_lock);
    while (!g_flight.empty()) {
        in_flight &f = g_flight.front();
        if (f.stream_end > acked)
            break;
        if (f.acked_ms < 0)
            f.acked_ms = now;
        if (now - f.acked_ms < kSettleMs) {
            for (in_flight &later : g_flight) /* acknowledged too: their clock starts now */
                if (later.stream_end <= acked && later.acked_ms < 0)
                    later.acked_ms = now;
            break;
        }
        /* Every numbered segment before this one's file is taken (a file
         * still active when sent tells nothing: its drops are counted as
         * not taken, the safe side). */
        if (f.number)
            g_done_number[f.kind] = std::max(g_done_number[f.kind], f.number - 1);
        g_taken[f.kind] = f.after;
        g_stream_taken = f.stream_end;
        g_persist_due = true;
        g_flight.pop_front();
    }
}

uint64_t backlog_bytes(const std::map<int32_t, std::vector<seg>> &all)
{
    uint64_t bytes = 0;
    for (const auto &[kind, segs] : all) {
        auto r = g_readers.find(kind);
        bool after = r == g_readers.end() || r->second.fd < 0;
        for (const seg &s : segs) {
            if (after) {
                bytes += (uint64_t)s.size;
            } else if (s.ino == r->second.at.ino && s.dev == r->second.at.dev) {
                after = true;
                bytes += s.size > r->second.at.offset ? (uint64_t)(s.size - r->second.at.offset) : 0;
            }
        }
    }
    return bytes + (g_stream_sent - g_stream_taken);
}

/* Whether every taken position's file is in ALL (or gone for good). */
bool listing_holds(const std::map<int32_t, std::vector<seg>> &all, const std::map<int32_t, position> &taken)
{
    for (const auto &[kind, p] : taken) {
        auto segs = all.find(kind);
        bool found = false;
        for (size_t i = 0; segs != all.end() && i < segs->second.size(); i++)
            found = found || (segs->second[i].ino == p.ino && segs->second[i].dev == p.dev);
        if (p.set && !found)
            return false;
    }
    return true;
}

void rewind_readers(void)
{
    std::map<int32_t, position> taken;
    {
        std::lock_guard<std::mutex> g(g_fwd_lock);
        taken = g_taken;
        g_flight.clear();
    }
    /* A file being renamed may be missing from one listing; one that is
     * missing from three in a row is gone. */
    auto all = list_segments();
    for (int again = 0; again < 2 && !listing_holds(all, taken); again++)
        all = list_segments();
    for (auto &[kind, r] : g_readers)
        close_reader(r);
    for (const auto &[kind, segs] : all) {
        reader &r = g_readers[kind];
        r.kind = kind;
        place_reader(r, taken[kind], segs);
    }
    g_stream_sent = g_stream_taken = 0;
}

/* Waits up to MS for a wake-up or the stop; false once told to stop. */
bool pause_ms(int64_t ms)
{
    std::unique_lock<std::mutex> g(g_fwd_lock);
    g_fwd_wake.wait_for(g, std::chrono::milliseconds(ms),
                        [] { return g_wake_pending.load(std::memory_order_acquire) || g_stop; });
    g_wake_pending.store(false, std::memory_order_release);
    return !g_stop;
}

void forward_loop(void)
{
    load_positions();
    forward_link *link = nullptr;
    int64_t retry_ms = kRetryMinMs;
    bool ever_connected = false;
    std::string why;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_fwd_lock);
            if (g_stop)
                break;
        }
        if (!link) {
            set_state("connecting", g_error);
            link = link_open(g_config.link, kConnectTimeoutMs, &why);
            if (!link) {
                set_state("down", why);
                log_failure(why);
                if (!pause_ms(retry_ms))
                    break;
                retry_ms = std::min(retry_ms * 2, g_config.retry_max_ms);
                continue;
            }
            if (ever_connected)
                upload_stat_add(g_upload_stats.collector_reconnects);
            error_output(LOG_INFO, __FILE_NAME__, __LINE__, "upload2mgr: sending to collector %s port %s%s",
                         g_config.link.address.c_str(), g_config.link.port.c_str(),
                         g_config.link.tls ? " over TLS" : "");
            ever_connected = true;
            retry_ms = kRetryMinMs;
            g_logged_error.clear();
            set_state("connected", "");
            rewind_readers();
        }
        auto all = list_segments();
        std::string batch;
        size_t lines = 0;
        uint64_t report_bytes = 0;
        if (g_stream_sent - g_stream_taken < kMaxInFlight) {
            for (auto &[kind, segs] : all) {
                reader &r = g_readers[kind];
                r.kind = kind;
                for (int step = 0; step < 4 && batch.size() < kBatchBytes; step++) {
                    size_t n = take_lines(r, batch, &report_bytes);
                    lines += n;
                    if (n > 0) {
                        std::lock_guard<std::mutex> g(g_fwd_lock);
                        g_flight.push_back({kind, g_stream_sent + batch.size(), r.at, r.number});
                    }
                    if (batch.size() >= kBatchBytes || !advance(r, segs))
                        break;
                }
            }
        }
        g_upload_stats.collector_backlog_bytes.store(backlog_bytes(all), std::memory_order_relaxed);
        if (!batch.empty()) {
            if (!link_send(link, batch.data(), batch.size(), kSendTimeoutMs, &why)) {
                link_close(link);
                link = nullptr;
                set_state("down", why);
                log_failure(why);
                continue;
            }
            g_stream_sent += batch.size();
            upload_stat_add(g_upload_stats.collector_sent_reports, lines);
            upload_stat_add(g_upload_stats.collector_sent_bytes, report_bytes);
        }
        settle(link);
        if (g_persist_due && mono_ms() - g_persisted_ms >= kPersistMs)
            persist_positions();
        if (link_broken(link, &why)) {
            link_close(link);
            link = nullptr;
            set_state("down", why);
            log_failure(why);
            continue;
        }
        /* Idle, or the in-flight bound reached: wait for a report, or for
         * the collector to take what was sent. */
        if (batch.empty() && !pause_ms(g_flight.empty() ? kIdleLookMs : 20))
            break;
    }
    if (link) {
        settle(link);
        link_close(link);
    }
    if (g_persist_due)
        persist_positions();
    for (auto &[kind, r] : g_readers)
        close_reader(r);
    g_readers.clear();
    g_flight.clear();
}

void stop_thread(void)
{
    if (!g_running)
        return;
    {
        std::lock_guard<std::mutex> g(g_fwd_lock);
        g_stop = true;
    }
    g_fwd_wake.notify_all();
    g_thread.join();
    g_running = false;
    std::lock_guard<std::mutex> g(g_fwd_lock);
    g_stop = false;
    g_state = "off";
    g_error.clear();
    g_taken.clear();
    g_done_number.clear();
}

/* Stops the thread when the module is unloaded (a test's dlclose); a
 * process that ends takes it down itself (platform/dll.h). */
struct forward_stopper {
    ~forward_stopper()
    {
        if (g_running && clt_process_exiting()) {
            g_thread.detach();
            return;
        }
        stop_thread();
    }
} g_forward_stopper;

/* [collector] KEY by the table of keys, with OTHERWISE (when given) for
 * its default; a number it does not take is said, with what is used. */
key_reading setting(ini_file *ini, const char *key, const char *otherwise = nullptr)
{
    const config_key &k = config_key_of("upload2mgr.ini", "collector", key);
    const char *v = ini ? ini_file_get(ini, "collector", key) : nullptr;
    key_reading r = key_read(k, v);
    if (!r.taken && otherwise) {
        r.text = otherwise;
        key_number(r.text, &r.number);
    }
    if (k.kind == key_kind::number && !r.taken && !key_missing(k, v))
        error_output(LOG_WARNING, __FILE_NAME__, __LINE__,
                     "upload2mgr: [collector] %s = %s is not a number from %lld to %lld; %s is used", key, v, k.min,
                     k.max, r.text.c_str());
    return r;
}

} // namespace

void forward_configure(ini_file *ini, const char *spool_dir)
{
    forward_config c;
    c.link.address = setting(ini, "address").text;
    c.link.tls = setting(ini, "tls").number == 1;
    /* With TLS the default is the port of syslog over TLS. */
    c.link.port = setting(ini, "port", c.link.tls ? "6514" : nullptr).text;
    c.link.ca_file = setting(ini, "ca_file").text;
    if (!c.link.ca_file.empty() && c.link.ca_file[0] == '@') {
        char path[512];
        if (dirutils_path_transform(c.link.ca_file.c_str(), path, sizeof path) == 0)
            c.link.ca_file = path;
    }
    c.link.server_name = setting(ini, "server_name").text;
    c.retry_max_ms = setting(ini, "retry_max_ms").number;
    c.dir = spool_dir;
    if (c.link.address.empty()) {
        stop_thread();
        return;
    }
    if (g_running && c == g_config)
        return;
    stop_thread();
    char host[256] = "-";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        strcpy(host, "-");
    for (char *p = host; *p; p++)
        if (*p <= ' ' || *p > '~')
            *p = '_';
    c.host = host;
    g_config = c;
    g_dir = c.dir;
    g_running = true;
    set_state("connecting", "");
    g_thread = std::thread(forward_loop);
}

void forward_wake(void)
{
    if (!g_running || g_wake_pending.exchange(true, std::memory_order_acq_rel))
        return;
    {
        /* Between the thread's look at the flag and its sleep. */
        std::lock_guard<std::mutex> g(g_fwd_lock);
    }
    g_fwd_wake.notify_one();
}

int64_t forward_taken(int32_t kind, uint64_t number, uint64_t dev, uint64_t ino)
{
    if (!g_running)
        return -1;
    std::lock_guard<std::mutex> g(g_fwd_lock);
    auto t = g_taken.find(kind);
    if (t != g_taken.end() && t->second.set && t->second.dev == dev && t->second.ino == ino)
        return t->second.offset;
    auto d = g_done_number.find(kind);
    if (number && d != g_done_number.end() && number <= d->second)
        return INT64_MAX;
    return -1;
}

void forward_state(std::string *state, std::string *error)
{
    std::lock_guard<std::mutex> g(g_fwd_lock);
    *state = g_state;
    *error = g_error;
}
