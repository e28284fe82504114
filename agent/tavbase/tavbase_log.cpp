/*
 * tavbase_log.cpp - error_output and the rotating log file.
 *
 * One message is one line, "YYYY-MM-DD HH:MM:SS.mmm LEVEL file:line text",
 * written with a single write() under the log lock so lines of different
 * threads never interleave.  The threshold is checked before any
 * formatting, so a debug message in a hot path costs one atomic load.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "agent/tavbase/tavbase_reload.h"
#include "agent/tavbase/tavbase_test.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

/* A log file grows to this size before it is rotated. */
constexpr uint64_t kDefaultRotateBytes = 8ull * 1024 * 1024;
/* At most this many rotated files (clt_net.log.1 .. .N) are kept. */
constexpr int kMaxKeep = 99;
/* The current log file in the folder given to autolog_init. */
const char *const kLogName = "clt_net.log";
/* Texts up to this size are formatted on the stack; longer ones on the heap. */
constexpr size_t kStackText = 2048;

/* The threshold read from config/log.ini at autolog_init and at the host's
 * reload, and a test's override (-1: none).  Read by every error_output
 * without the lock. */
std::atomic<int> g_config_level{LOG_INFO};
std::atomic<int> g_test_level{-1};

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

void write_line(const std::string &line)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log.fd < 0) {
        write_all(STDERR_FILENO, line.data(), line.size());
        return;
    }
    /* Rotate before a line that would cross the limit, unless the file is
     * empty (a single huge line still has to go somewhere). */
    if (g_log.size > 0 && g_log.size + line.size() > g_log.rotate_bytes)
        rotate_locked();
    int fd = g_log.fd >= 0 ? g_log.fd : STDERR_FILENO;
    write_all(fd, line.data(), line.size());
    g_log.size += line.size();
}

void call_sink(int level, const char *file, int line, const char *text)
{
    std::lock_guard<std::mutex> guard(g_sink_lock);
    if (g_sink)
        g_sink(level, file, line, text, g_sink_context);
}

/* "2025-12-22 14:00:00.123" in local time. */
void format_time(char *out, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(out, size, "%s.%03ld", date, (long)(ts.tv_nsec / 1000000));
}

} // namespace

extern "C" void error_output(int level, const char *file, int line, const char *format, ...)
{
    if (level > threshold())
        return;

    char small[kStackText];
    std::string big;
    const char *text = small;
    va_list ap;
    va_start(ap, format);
    int n = tav_vformat(small, sizeof small, format, ap);
    va_end(ap);
    if (n >= (int)sizeof small) {
        big.resize((size_t)n + 1);
        va_start(ap, format);
        tav_vformat(&big[0], big.size(), format, ap);
        va_end(ap);
        text = big.c_str();
    }
    size_t len = n > 0 ? (size_t)n : 0;
    if (len > 0 && text[len - 1] == '\n') {
        len--;
        if (len > 0 && text[len - 1] == '\r')
            len--;
    }

    const char *name = file ? basename(file) : nullptr;
    if (!name)
        name = file && *file ? file : "?";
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
    write_line(out);

    std::string body(text, len);
    call_sink(level, file, line, body.c_str());
}

int tavbase_read_log_level(void)
{
    char path[4096];
    if (dirutils_path_transform("@/../config/log.ini", path, sizeof path) != 0)
        return LOG_INFO;
    ini_file *ini = ini_file_load(path);
    if (!ini)
        return LOG_INFO;
    int level = LOG_INFO;
    const char *v = ini_file_get(ini, "log", "level");
    if (v) {
        char *end = nullptr;
        long l = strtol(v, &end, 10);
        if (end != v && *end == '\0' && l >= LOG_ERROR && l <= LOG_DEBUG)
            level = (int)l;
    }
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
    std::lock_guard<std::mutex> guard(g_sink_lock);
    g_sink = sink;
    g_sink_context = context;
}

extern "C" void tavbase_test_set_log_rotate_bytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.rotate_bytes = bytes ? bytes : kDefaultRotateBytes;
}
