/*
 * tavbase_log.cpp - error_output and the rotating log file.
 *
 * One message is one line, "YYYY-MM-DD HH:MM:SS.mmm+HH:MM LEVEL file:line text",
 * written with a single write() under the log lock so lines of different
 * threads never interleave.  The threshold is checked before any
 * formatting, so a debug message in a hot path costs one atomic load; the
 * threshold in force is also published (tavbase_log_threshold) so that
 * callers can test it inline.
 *
 * Repeats collapse (tavbase.h says what a caller sees).  The collapse table
 * belongs to whichever thread logs, under g_repeat_lock, which is held only
 * to decide and never while a line is formatted or written: a suppressed
 * line costs its digest, a clock reading, a counter increment and a look
 * at the few pending counts under that lock (about 30 ns).
 */
#include "agent/host/config_keys.h"
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "agent/tavbase/tavbase_reload.h"
#include "agent/tavbase/tavbase_test.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

extern "C" {
/* Starts at the default threshold; republished by every level store. */
int tavbase_log_threshold = LOG_INFO;
}

namespace {

/* A log file grows to this size before it is rotated. */
constexpr uint64_t kDefaultRotateBytes = 8ull * 1024 * 1024;
/* At most this many rotated files (clt_net.log.1 .. .N) are kept. */
constexpr int kMaxKeep = 99;
/* The current log file in the folder given to autolog_init. */
const char *const kLogName = "clt_net.log";
/* Texts up to this size are formatted on the stack; longer ones on the heap. */
constexpr size_t kStackText = 2048;
/* A line's text is cut at this size, so a huge width or a runaway text
 * costs at most this much memory.  The longest line the module writes, a
 * whole report at debug level, is about 200 KiB. */
constexpr size_t kMaxLineText = 1024 * 1024;

/* ---- level threshold ----------------------------------------------------- */

/* One of the two levels that make the threshold.  Every store publishes
 * the threshold in force again, so whoever sets a level keeps
 * tavbase_log_threshold right without knowing of it. */
struct level_setting {
    std::atomic<int> value;
    void store(int level, std::memory_order order = std::memory_order_seq_cst);
    int exchange(int level, std::memory_order order = std::memory_order_seq_cst);
    int load(std::memory_order order = std::memory_order_seq_cst) const { return value.load(order); }
};

/* The threshold read from config/log.ini at autolog_init and at the host's
 * reload, and a test's override (-1: none).  Read by every error_output without the lock. */
level_setting g_config_level{LOG_INFO};
level_setting g_test_level{-1};
/* Orders the republishing of concurrent stores, so the last one wins. */
std::mutex g_level_lock;

/* The open log, owned by autolog_init/autolog_deinit; every field is
 * guarded by g_log_lock.  fd -1 means lines go to standard error. */
struct log_file {
    int fd = -1;
    std::string dir;
    std::string path;
    int keep = 0;
    uint64_t size = 0;
    uint64_t rotate_bytes = kDefaultRotateBytes;
};
std::mutex g_log_lock;
log_file g_log;

/* The test sink; calls are made under g_sink_lock, so once the sink is
 * removed no call is running any more. */
std::mutex g_sink_lock;
tavbase_log_sink g_sink = nullptr;
void *g_sink_context = nullptr;

/* Levels beyond the four named ones are shown as the nearest named one. */
const char *level_name(int level)
{
    if (level <= LOG_ERROR)
        return "ERROR";
    if (level == LOG_WARNING)
        return "WARN";
    if (level == LOG_INFO)
        return "INFO";
    return "DEBUG";
}

int threshold()
{
    int t = g_test_level.load(std::memory_order_relaxed);
    return t >= 0 ? t : g_config_level.load(std::memory_order_relaxed);
}

void level_setting::store(int level, std::memory_order order)
{
    exchange(level, order);
}

int level_setting::exchange(int level, std::memory_order order)
{
    std::lock_guard<std::mutex> guard(g_level_lock);
    int was = value.exchange(level, order);
    __atomic_store_n(&tavbase_log_threshold, threshold(), __ATOMIC_RELAXED);
    return was;
}

/* Opens g_log.path for appending, 0600 even if it existed with wider bits;
 * refused unless the folder and the file are the agent's own, neither a
 * link, and the file a regular one (tavbase_files.cpp). */
int open_log_locked()
{
    int dir = tav_private_dir_open(g_log.dir.c_str(), nullptr);
    if (dir < 0)
        return -1;
    int fd = tav_private_file_open(dir, kLogName, O_WRONLY | O_APPEND | O_CREAT, nullptr);
    int e = errno;
    close(dir);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        e = errno;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        errno = e;
        return -1;
    }
    g_log.fd = fd;
    g_log.size = (uint64_t)st.st_size;
    return 0;
}

/* clt_net.log becomes .1, .1 becomes .2, ..., and the oldest (.keep) goes. */
void rotate_locked()
{
    close(g_log.fd);
    g_log.fd = -1;
    if (g_log.keep <= 0) {
        unlink(g_log.path.c_str());
    } else {
        std::string oldest = g_log.path + "." + std::to_string(g_log.keep);
        unlink(oldest.c_str());
        for (int i = g_log.keep - 1; i >= 1; i--) {
            std::string from = g_log.path + "." + std::to_string(i);
            std::string to = g_log.path + "." + std::to_string(i + 1);
            rename(from.c_str(), to.c_str());
        }
        rename(g_log.path.c_str(), (g_log.path + ".1").c_str());
    }
    if (open_log_locked() != 0) {
        /* Nothing better to do than to keep the messages visible. */
        fprintf(stderr, "tavbase: cannot reopen %s: %s\n", g_log.path.c_str(), strerror(errno));
    }
}

void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

/* ---- standard error: a copy of warnings and errors ----------------------- */

/* Standard error is the journal when JOURNAL_STREAM names its device and
 * inode, as systemd sets it for a service's output stream; a child that
 * inherited the variable with another standard error is not. */
bool stderr_is_journal()
{
    static const bool journal = [] {
        const char *v = getenv("JOURNAL_STREAM");
        unsigned long long dev = 0, ino = 0;
        char extra;
        struct stat st;
        return v && sscanf(v, "%llu:%llu%c", &dev, &ino, &extra) == 2 && fstat(STDERR_FILENO, &st) == 0 &&
               (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
    }();
    return journal;
}

/* The journal's priority of LEVEL: 3 error, 4 warning, 6 info, 7 debug. */
int journal_priority(int level)
{
    return level <= LOG_ERROR ? 3 : level == LOG_WARNING ? 4 : level == LOG_INFO ? 6 : 7;
}

void write_stderr(int level, std::string_view text)
{
    std::string out;
    if (stderr_is_journal())
        out = "<" + std::to_string(journal_priority(level)) + ">";
    out += text;
    out += '\n';
    std::lock_guard<std::mutex> guard(g_log_lock);
    write_all(STDERR_FILENO, out.data(), out.size());
}

/* Appends LINE to the log file; false when none is open. */
bool write_line(const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log.fd < 0)
        return false;
    /* Rotate before a line that would cross the limit, unless the file is
     * empty (a single huge line still has to go somewhere). */
    if (g_log.size > 0 && g_log.size + line.size() > g_log.rotate_bytes)
        rotate_locked();
    int fd = g_log.fd >= 0 ? g_log.fd : STDERR_FILENO;
    write_all(fd, line.data(), line.size());
    g_log.size += line.size();
    return true;
}

void call_sink(int level, const char *file, int line, const char *text)
{
    std::lock_guard<std::mutex> guard(g_sink_lock);
    if (g_sink)
        g_sink(level, file, line, text, g_sink_context);
}

/* "2025-12-22 14:00:00.123+01:00": local time, as the reports' times are,
 * with its offset from UTC (ISO 8601), so that lines compare across zones
 * and changes of summer time. */
void format_time(char *out, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    char date[32], zone[16] = "";
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    if (strftime(zone, sizeof zone, "%z", &tm) != 5)
        strcpy(zone, "+0000"); /* no zone known: the time is taken as UTC */
    snprintf(out, size, "%s.%03ld%.3s:%.2s", date, (long)(ts.tv_nsec / 1000000), zone, zone + 3);
}

/* The name a line shows for FILE: its base name, else the text itself. */
const char *display_name(const char *file)
{
    const char *name = file ? basename(file) : nullptr;
    if (!name)
        name = file && *file ? file : "?";
    return name;
}

/* Writes one line of text (LEN bytes, no newline) and hands it to the sink. */
void emit(int level, const char *file, const char *name, int line, const char *text, size_t len)
{
    char when[48];
    format_time(when, sizeof when);

    std::string out;
    out.reserve(len + 80);
    out += when;
    out += ' ';
    out += level_name(level);
    out += ' ';
    out += name;
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out.append(text, len);
    out += '\n';
    /* Before autolog_init every line goes to standard error, after it the
     * warnings and errors too.  The journal stamps its own time. */
    if (!write_line(out) || level <= LOG_WARNING) {
        size_t skip = stderr_is_journal() ? strlen(when) + 1 : 0;
        write_stderr(level, std::string_view(out).substr(skip, out.size() - 1 - skip));
    }

    std::string body(text, len);
    call_sink(level, file, line, body.c_str());
}

/* ---- repeat collapsing --------------------------------------------------- */

/* A place writes this many lines of one text per window in full... */
constexpr uint32_t kRepeatBurst = 5;
/* ...and the window is this long, counted from its first line. */
constexpr uint64_t kRepeatWindowMs = 1000;
/* Places tracked at once (a power of two).  A place that finds no slot
 * within kRepeatProbes of its own is never collapsed: it writes every line,
 * as without the table. */
constexpr size_t kRepeatPlaces = 1024;
constexpr size_t kRepeatProbes = 8;
/* Summaries one call writes at most; any more wait for the next line. */
constexpr size_t kRepeatDue = 8;
/* A file name kept for a summary; longer names are cut. */
constexpr size_t kPlaceName = 64;

/* One place and the run of identical lines it is writing. */
struct repeat_place {
    const char *file; /* null: a free slot */
    int line;
    int level;        /* of its latest line, for the summary */
    uint64_t digest;  /* of the run's text (tav_vdigest) */
    uint64_t window_start;
    uint32_t written;    /* lines of the run written in this window */
    uint64_t suppressed; /* lines counted since the last summary */
    char name[kPlaceName];
};

struct repeat_summary {
    int level;
    int line;
    uint64_t count;
    char name[kPlaceName];
};

/* A batch of summaries taken under the lock and written after it. */
struct due_summaries {
    repeat_summary items[kRepeatDue];
    size_t n = 0;
};

/* Under g_repeat_lock: the places, and the indices of those whose
 * suppressed count is not zero (each once). */
std::mutex g_repeat_lock;
repeat_place g_places[kRepeatPlaces];
uint16_t g_pending[kRepeatPlaces];
size_t g_pending_n = 0;

uint64_t now_ms() { return timer_ticks2ms(timer_get_ticks()); }

size_t place_hash(const char *file, int line)
{
    uint64_t h = ((uint64_t)(uintptr_t)file ^ ((uint64_t)(uint32_t)line << 32)) * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 40) & (kRepeatPlaces - 1);
}

/* The slot of (file, line), claimed when it is new; null when the table
 * has no room near it. */
repeat_place *find_place(const char *file, int line, bool *claimed)
{
    size_t home = place_hash(file, line);
    for (size_t i = 0; i < kRepeatProbes; i++) {
        repeat_place *p = &g_places[(home + i) & (kRepeatPlaces - 1)];
        if (p->file == file && p->line == line) {
            *claimed = false;
            return p;
        }
        if (!p->file) {
            memset(p, 0, sizeof *p);
            p->file = file;
            p->line = line;
            snprintf(p->name, sizeof p->name, "%s", display_name(file));
            *claimed = true;
            return p;
        }
    }
    return nullptr;
}

/* Moves the place's count into the batch and off the pending list. */
void take_summary(repeat_place *p, due_summaries *due)
{
    repeat_summary &s = due->items[due->n++];
    s.level = p->level;
    s.line = p->line;
    s.count = p->suppressed;
    memcpy(s.name, p->name, sizeof s.name);
    p->suppressed = 0;
    uint16_t index = (uint16_t)(p - g_places);
    for (size_t i = 0; i < g_pending_n; i++) {
        if (g_pending[i] == index) {
            g_pending[i] = g_pending[g_pending_n - 1];
            g_pending_n--;
            break;
        }
    }
}

/* Adds the summaries whose window is over (all of them when ALL) to the
 * batch, as far as it has room. */
void take_due(uint64_t now, bool all, due_summaries *due)
{
    for (size_t i = 0; i < g_pending_n && due->n < kRepeatDue;) {
        repeat_place *p = &g_places[g_pending[i]];
        if (all || now - p->window_start >= kRepeatWindowMs)
            take_summary(p, due); /* moves the last entry to i */
        else
            i++;
    }
}

/* Adds N lines to the place's count, and the place to the pending list
 * when it was not there. */
void count_suppressed(repeat_place *p, uint64_t n)
{
    if (n == 0)
        return;
    if (p->suppressed == 0)
        g_pending[g_pending_n++] = (uint16_t)(p - g_places);
    p->suppressed += n;
}

/* COUNT occurrences of a line at once: how many of them to write (the
 * rest are counted), and the summaries to write before them.  A clock
 * that went back counts as a window over. */
uint64_t note_occurrences(const char *file, int line, int level, uint64_t digest, uint64_t count,
                          due_summaries *due)
{
    uint64_t now = now_ms();
    std::lock_guard<std::mutex> guard(g_repeat_lock);
    bool claimed = false;
    /* A line without a file name has no place to be tracked by. */
    repeat_place *p = file ? find_place(file, line, &claimed) : nullptr;
    uint64_t write = count;
    if (p) {
        p->level = level;
        if (claimed || p->digest != digest || now - p->window_start >= kRepeatWindowMs) {
            /* A new run: the old one's count goes first. */
            if (p->suppressed)
                take_summary(p, due);
            p->digest = digest;
            p->window_start = now;
            p->written = 0;
        }
        uint64_t room = kRepeatBurst - p->written;
        write = count < room ? count : room;
        p->written += (uint32_t)write;
        count_suppressed(p, count - write);
    }
    /* A place in full flood, whose lines are only counted, still brings
     * the counts of quiet places out once their second is over. */
    if (g_pending_n)
        take_due(now, false, due);
    return write;
}

void write_summaries(const due_summaries &due)
{
    for (size_t i = 0; i < due.n; i++) {
        const repeat_summary &s = due.items[i];
        char text[64];
        int n = snprintf(text, sizeof text, "last message repeated %llu times",
                         (unsigned long long)s.count);
        emit(s.level, s.name, s.name, s.line, text, (size_t)n);
    }
}

/* Writes the pending summaries whose window is over. */
void flush_due_repeats(void)
{
    for (bool done = false; !done;) {
        due_summaries due;
        {
            std::lock_guard<std::mutex> guard(g_repeat_lock);
            take_due(now_ms(), false, &due);
            done = due.n < kRepeatDue;
        }
        write_summaries(due);
    }
}

/* Writes every pending summary, whatever its window; with FORGET, also
 * forgets every place once none is pending, so what follows starts afresh. */
void flush_repeats(bool forget)
{
    for (bool done = false; !done;) {
        due_summaries due;
        {
            std::lock_guard<std::mutex> guard(g_repeat_lock);
            take_due(0, true, &due);
            done = g_pending_n == 0;
            if (done && forget)
                memset(g_places, 0, sizeof g_places);
        }
        write_summaries(due);
    }
}

/* Formats the message once (a second pass over AP's copy when it is
 * longer than the stack buffer) and writes it TIMES times. */
void format_and_emit(int level, const char *file, int line, const char *format, uint64_t times, va_list ap)
{
    char small[kStackText];
    std::string big;
    const char *text = small;
    va_list again;
    va_copy(again, ap);
    int n = tav_vformat(small, sizeof small, format, ap);
    size_t len = n > 0 ? (size_t)n : 0;
    if (len >= sizeof small) {
        len = len < kMaxLineText ? len : kMaxLineText;
        big.resize(len + 1);
        tav_vformat(&big[0], big.size(), format, again);
        text = big.c_str();
    }
    va_end(again);
    if (len > 0 && text[len - 1] == '\n') {
        len--;
        if (len > 0 && text[len - 1] == '\r')
            len--;
    }
    for (uint64_t i = 0; i < times; i++)
        emit(level, file, display_name(file), line, text, len);
}

} // namespace

extern "C" void error_output(int level, const char *file, int line, const char *format, ...)
{
    if (level > threshold())
        return;

    va_list ap;
    va_start(ap, format);
    uint64_t digest = tav_vdigest(format, ap);
    va_end(ap);
    due_summaries due;
    uint64_t write = note_occurrences(file, line, level, digest, 1, &due);
    write_summaries(due);
    if (!write)
        return;
    va_start(ap, format);
    format_and_emit(level, file, line, format, 1, ap);
    va_end(ap);
}

extern "C" void error_output_times(int level, const char *file, int line, uint64_t count,
                                   const char *format, ...)
{
    if (count == 0 || level > threshold())
        return;
    va_list ap;
    va_start(ap, format);
    uint64_t digest = tav_vdigest(format, ap);
    va_end(ap);
    due_summaries due;
    uint64_t write = note_occurrences(file, line, level, digest, count, &due);
    write_summaries(due);
    if (!write)
        return;
    va_start(ap, format);
    format_and_emit(level, file, line, format, write, ap);
    va_end(ap);
}

extern "C" void error_output_uncollapsed(int level, const char *file, int line, const char *format, ...)
{
    if (level > threshold())
        return;
    /* Counts of other places that are due still go first, so the log
     * keeps its order. */
    due_summaries due;
    {
        std::lock_guard<std::mutex> guard(g_repeat_lock);
        if (g_pending_n)
            take_due(now_ms(), false, &due);
    }
    write_summaries(due);
    va_list ap;
    va_start(ap, format);
    format_and_emit(level, file, line, format, 1, ap);
    va_end(ap);
}

extern "C" void autolog_flush_due(void)
{
    flush_due_repeats();
}

extern "C" void autolog_flush(void)
{
    flush_repeats(false);
}

extern "C" int autolog_is_open(void)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    return g_log.fd >= 0;
}

extern "C" void tav_announce(int level, const char *file, int line, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    tav_vformat(text, sizeof text, format, ap);
    va_end(ap);
    error_output(level, file, line, "%s", text);
    /* Warnings and errors reached standard error with the logged line. */
    if (level > LOG_WARNING)
        write_stderr(level, text);
}

extern "C" void tav_stderr_line(int level, const char *text)
{
    write_stderr(level, text ? text : "");
}

/* config/log.ini [log] level by the table of keys; the default without
 * the file. */
int tavbase_read_log_level(void)
{
    const config_key &k = config_key_of("log.ini", "log", "level");
    char path[4096];
    ini_file *ini = dirutils_path_transform("@/../config/log.ini", path, sizeof path) == 0 ? ini_file_load(path)
                                                                                           : nullptr;
    int level = (int)key_read(k, ini ? ini_file_get(ini, "log", "level") : nullptr).number;
    if (ini)
        ini_file_free(ini);
    return level;
}

extern "C" int autolog_init(const char *dir, int keep)
{
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    g_config_level.store(tavbase_read_log_level(), std::memory_order_relaxed);
    if (tavbase_make_private_dirs(dir) != 0)
        return -1;
    /* Counts of lines already written belong where those lines went; a new
     * log starts with no repeats. */
    flush_repeats(true);
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log.fd >= 0) {
        close(g_log.fd);
        g_log.fd = -1;
    }
    g_log.dir = dir;
    g_log.path = g_log.dir + "/" + kLogName;
    g_log.keep = keep < 0 ? 0 : (keep > kMaxKeep ? kMaxKeep : keep);
    return open_log_locked();
}

extern "C" int tavbase_reload_log_level(int *previous)
{
    int level = tavbase_read_log_level();
    int was = g_config_level.exchange(level, std::memory_order_relaxed);
    if (previous)
        *previous = was;
    return level;
}

extern "C" void autolog_deinit(void)
{
    flush_repeats(false);
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log.fd >= 0)
        close(g_log.fd);
    g_log.fd = -1;
}

extern "C" void tavbase_test_set_log_level(int level)
{
    g_test_level.store(level < 0 ? -1 : level, std::memory_order_relaxed);
}

extern "C" void tavbase_test_set_log_sink(tavbase_log_sink sink, void *context)
{
    /* The old sink sees the counts of its own lines; the new one starts
     * with no repeats. */
    flush_repeats(true);
    std::lock_guard<std::mutex> guard(g_sink_lock);
    g_sink = sink;
    g_sink_context = context;
}

extern "C" void tavbase_test_set_log_rotate_bytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.rotate_bytes = bytes ? bytes : kDefaultRotateBytes;
}
