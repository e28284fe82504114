/*
 * upload2mgr.cpp - the upload module zel_upload2mgr.2: _upload2mgr queues
 * each report as one line of var/spool/upload2mgr/KIND.jsonl, the active
 * segment of a bounded spool (upload_bound.cpp rotates it into numbered
 * segments and removes the oldest for room or age; upload_segments.h names
 * them), from which a forwarder may send it on (upload_internal.h).
 *
 * A report is compact JSON, which has no raw newline; a text holding a
 * newline byte would split one report over two lines of the spool, so it is
 * refused as an invalid argument rather than rewritten.
 *
 * Each spool file is opened once and kept open for appending: a report is
 * one writev of the whole line, which O_APPEND places at the end in one
 * piece.  The path is compared with the open file (device and inode, the
 * path's last component not followed) before a report unless the last
 * comparison is less than kSpoolLookMs old, and the file is reopened when
 * it was moved, removed or replaced.  So an operator who rotates the spool
 * with mv gets a new file at the path, and the reports of the moment in
 * between go whole to the moved file; a removed file takes with it what was
 * written to it in that moment.  A change of "@" reopens at once.
 *
 * The folder and the file must be the agent's own (tavbase_files.cpp):
 * neither a link, the file a regular one, both owned by the effective
 * user; files are made 0600 and the folders it creates 0700 whatever the
 * umask, since reports carry command lines and user names.  Anything else
 * is refused with -104 and logged; the same fault again within kFaultLogMs
 * is only counted, and the count logged later.
 *
 * A report reaches the spool whole or not at all.  After a short write the
 * file is cut back to where the line began.  Should the cut fail (an
 * append-only file), the file is known to end in a fragment: the cut is
 * tried again before the next report, and failing that the next report
 * starts with a newline, so no fragment ever joins a report.  A file that
 * does not end in a newline when it is opened (after a power loss, say) is
 * treated the same way, except that bytes this process did not write are
 * never cut.
 *
 * Durability: no fsync per report.  A report for which the call returned is
 * in the kernel's hands: it survives a crash or kill of the agent.  A power
 * loss or kernel crash may lose what the kernel had not yet written back
 * (the last seconds; ext4 commits every 5 s by default) and may leave the
 * last line cut short, to be isolated on a line of its own as above.
 *
 * config/upload2mgr.ini [upload] result = N makes every call return N
 * instead of 0, writing the line only when N is not negative; the file is
 * looked at at most every 100 ms and re-read when it changed.
 *
 * Results: 0 (or the forced N); -2 the spool's file system is below its
 * free-space floor and no old segment is left to remove; -102 null text or
 * a newline in it; -103 a text over UPLOAD_MAX_TEXT bytes; -104 the spool
 * cannot be written.
 *
 * Callers may be on any thread: every piece of state below is guarded by
 * g_upload_lock, which also keeps a line from being appended while another
 * is being cut back.  What a spool file asks of the system is in
 * upload_spool_os.h (upload_spool_posix.cpp, upload_spool_win32.cpp).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "agent/host/config_keys.h"
#include "agent/modules/upload2mgr/upload_internal.h"
#include "agent/modules/upload2mgr/upload_segments.h"
#include "agent/modules/upload2mgr/upload_spool_os.h"
#include "agent/tavbase/tavbase.h"
#include "platform/dll.h"

#define UPLOAD_INI "@/../config/upload2mgr.ini"
#define UPLOAD_SPOOL "@/../var/spool/upload2mgr"
static const uint32_t UPLOAD_MAX_TEXT = 1024 * 1024;

enum { UPLOAD_CACHE_FULL = -2, UPLOAD_INVALID = -102, UPLOAD_TOO_LONG = -103, UPLOAD_WRITE_FAILED = -104 };

/* How old the last comparison of a spool's path with its open file may be
 * before a report looks again.  Looking costs a stat of the path, about
 * as much as the write itself; this bounds it to ten a second under load,
 * while a report after a quiet spell always looks. */
static const uint64_t kSpoolLookMs = 100;
/* Spool files kept open at once (the module uses two kinds); a further
 * kind closes the one used least recently. */
enum { kMaxOpenSpools = 8 };
/* The same fault is logged again after this long at the earliest. */
static const uint64_t kFaultLogMs = 60 * 1000;
/* Longest spool folder name, and file name in it; longer ones fail the
 * call. */
enum { kMaxSpoolDir = 512, kMaxSpoolPath = kMaxSpoolDir + 32 };

std::mutex g_upload_lock;

/* The forced result as last read, and the file it came from. */
static bool g_forced;
static int32_t g_forced_result;
static tav_file_stamp g_ini_stamp;

/* An open spool file; fd -1 marks a free slot. */
struct spool_file {
    int fd = -1;
    int32_t kind = 0;
    char path[kMaxSpoolPath] = "";     /* the name it was opened under */
    uint64_t dev = 0, ino = 0;         /* what that name held then */
    uint64_t looked_ms = 0;            /* the last comparison */
    uint64_t last_use = 0;             /* a call number, for eviction */
    int64_t size = 0;                  /* its bytes, as far as this process knows */
    uint64_t started_ms = 0;           /* its first report of this process */
    bool torn = false;                 /* it may end in a fragment */
    int64_t cut_to = -1;               /* where the fragment begins; -1 unknown */
};
static spool_file g_spools[kMaxOpenSpools];
static uint64_t g_calls;

/* The fault last logged, when, and how often it recurred unlogged since. */
static char g_fault_text[768];
static int g_fault_level, g_fault_line;
static bool g_fault_active;
static uint64_t g_fault_ms;
static unsigned g_fault_repeats;

static uint64_t now_ms(void)
{
    return timer_ticks2ms(timer_get_ticks());
}

/* Re-reads the ini when it (or "@") changed: the forced result, the
 * spool's bounds, the collector.  It is looked at at most every
 * SETTINGS_LOOK_MS: a look is a stat, which would cost about a third of a
 * report if every report made it. */
static const uint32_t SETTINGS_LOOK_MS = 100;
static void refresh_settings(const char *spool_dir)
{
    char path[512];
    if (dirutils_path_transform(UPLOAD_INI, path, sizeof path) != 0)
        path[0] = '\0';
    if (!tav_file_changed_every(&g_ini_stamp, path, SETTINGS_LOOK_MS))
        return;
    g_forced = false;
    ini_file *ini = g_ini_stamp.exists ? ini_file_load(path) : nullptr;
    key_reading result =
        key_read(config_key_of("upload2mgr.ini", "upload", "result"), ini ? ini_file_get(ini, "upload", "result") : nullptr);
    g_forced = result.taken;
    g_forced_result = (int32_t)result.number;
    bound_set_limits(bound_limits_from(ini));
    forward_configure(ini, spool_dir);
    if (ini)
        ini_file_free(ini);
}

/* ---- fault log ---------------------------------------------------------- */

static void flush_fault_repeats(void)
{
    if (g_fault_repeats > 0)
        error_output(g_fault_level, __FILE_NAME__, g_fault_line, "upload2mgr: last fault repeated %u times",
                     g_fault_repeats);
    g_fault_repeats = 0;
}

/* Logs a fault unless the same one was logged less than kFaultLogMs ago,
 * in which case it is only counted; the count is logged with the next line
 * or when the spool works again. */
__attribute__((format(gnu_printf, 3, 4))) static void log_fault(int level, int line, const char *format, ...)
{
    char text[sizeof g_fault_text];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    uint64_t now = now_ms();
    bool same = g_fault_active && strcmp(text, g_fault_text) == 0;
    if (same && now >= g_fault_ms && now - g_fault_ms < kFaultLogMs) {
        g_fault_repeats++;
        return;
    }
    flush_fault_repeats();
    error_output(level, __FILE_NAME__, line, "%s", text);
    memcpy(g_fault_text, text, sizeof text);
    g_fault_level = level;
    g_fault_line = line;
    g_fault_active = true;
    g_fault_ms = now;
}

static void fault_cleared(void)
{
    if (!g_fault_active)
        return;
    flush_fault_repeats();
    g_fault_active = false;
}

#define LOG_FAULT(level, ...) log_fault(level, __LINE__, __VA_ARGS__)

/* ---- spool files -------------------------------------------------------- */

static void close_spool(spool_file *s)
{
    if (s->fd >= 0)
        spool_os_close(s->fd);
    *s = spool_file();
}

/* Closes the files when the module is unloaded (a test's dlclose).  A
 * process that ends closes them itself, and its lock may be held by a
 * thread that is gone (platform/dll.h). */
struct spool_closer {
    ~spool_closer()
    {
        if (clt_process_exiting())
            return;
        std::lock_guard<std::mutex> lock(g_upload_lock);
        for (spool_file &s : g_spools)
            close_spool(&s);
    }
};
static spool_closer g_spool_closer;

static spool_file *open_spool_of(int32_t kind)
{
    for (spool_file &s : g_spools)
        if (s.fd >= 0 && s.kind == kind)
            return &s;
    return nullptr;
}

/* A free slot, or the least recently used one closed. */
static spool_file *free_slot(void)
{
    spool_file *oldest = &g_spools[0];
    for (spool_file &s : g_spools) {
        if (s.fd < 0)
            return &s;
        if (s.last_use < oldest->last_use)
            oldest = &s;
    }
    close_spool(oldest);
    return oldest;
}

/* Whether PATH still names the open file: compared outright when the name
 * changed, by a stat when the last look is kSpoolLookMs old. */
static bool still_current(spool_file *s, const char *path, uint64_t now)
{
    if (strcmp(s->path, path) != 0)
        return false;
    if (now >= s->looked_ms && now - s->looked_ms < kSpoolLookMs)
        return true;
    s->looked_ms = now;
    spool_identity id;
    return spool_os_path_identity(path, &id) && id.dev == s->dev && id.ino == s->ino;
}

/* Whether the file's last byte is something other than a newline. */
static bool ends_in_fragment(int fd, int64_t size)
{
    char last = '\n';
    return size > 0 && spool_os_read_byte(fd, size - 1, &last) && last != '\n';
}

static bool open_spool(spool_file *s, int32_t kind, const char *dir, const char *name, const char *path,
                       uint64_t now)
{
    const char *why = nullptr;
    int dirfd = tav_private_dir_open(dir, &why);
    if (dirfd < 0) {
        if (why)
            LOG_FAULT(LOG_ERROR, "upload2mgr: spool folder %s refused: %s", dir, why);
        else
            LOG_FAULT(LOG_ERROR, "upload2mgr: spool folder %s cannot be opened: %s", dir, strerror(errno));
        return false;
    }
    /* Read access only to see, once, how the file ends. */
    int fd = tav_private_file_open(dirfd, name, O_RDWR | O_APPEND | O_CREAT, &why);
    int e = errno;
    spool_os_close(dirfd);
    spool_identity st;
    if (fd >= 0 && !spool_os_identity(fd, &st)) {
        e = errno;
        spool_os_close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (why)
            LOG_FAULT(LOG_ERROR, "upload2mgr: spool %s refused: %s", path, why);
        else
            LOG_FAULT(LOG_ERROR, "upload2mgr: spool %s cannot be opened: %s", path, strerror(e));
        return false;
    }
    s->fd = fd;
    s->kind = kind;
    snprintf(s->path, sizeof s->path, "%s", path);
    s->dev = st.dev;
    s->ino = st.ino;
    s->looked_ms = now;
    s->size = st.size;
    s->started_ms = now;
    s->torn = ends_in_fragment(fd, st.size);
    s->cut_to = -1;
    return true;
}

/* Takes the W bytes a failed write left at the end of the file away again;
 * failing that, remembers that the file ends in a fragment. */
static void cut_back(spool_file *s, int64_t w)
{
    int64_t end = spool_os_end_of_append(s->fd);
    int64_t start = end >= w ? end - w : -1;
    if (start >= 0 && spool_os_truncate(s->fd, start))
        return;
    LOG_FAULT(LOG_ERROR, "upload2mgr: spool %s ends in a cut line: %s", s->path, strerror(errno));
    if (!s->torn) {
        s->torn = true;
        s->cut_to = start;
    }
}

/* Appends TEXT and a newline in one write, after a newline when the file
 * ends in a fragment that cannot be cut; false when not all of it landed
 * (and then nothing of it stays, if the file can be cut). */
static bool append_line(spool_file *s, const char *text, uint32_t length)
{
    if (s->torn && s->cut_to >= 0 && spool_os_truncate(s->fd, s->cut_to))
        s->torn = false;
    size_t total = (s->torn ? 1u : 0u) + (size_t)length + 1u;
    int64_t w = spool_os_append_line(s->fd, s->torn, text, length);
    if (w > 0) {
        s->size += w;
        bound_wrote(s->kind, (uint64_t)w);
    }
    if (w == (int64_t)total) {
        s->torn = false;
        return true;
    }
    if (w < 0) {
        LOG_FAULT(LOG_WARNING, "upload2mgr: spool %s not written: %s", s->path, strerror(errno));
        return false;
    }
    LOG_FAULT(LOG_WARNING, "upload2mgr: spool %s not written: only %lld of %zu bytes fit", s->path,
              (long long)w, total);
    cut_back(s, w);
    return false;
}

/* The spool folder as "@" names it now; false (logged) when too long. */
static bool spool_dir_now(char (&dir)[kMaxSpoolDir])
{
    if (dirutils_path_transform(UPLOAD_SPOOL, dir, sizeof dir) == 0 && strlen(dir) + 24 < kMaxSpoolPath)
        return true;
    LOG_FAULT(LOG_ERROR, "upload2mgr: the spool folder name is longer than %d bytes", kMaxSpoolDir - 1);
    return false;
}

/* Appends the report to KIND.jsonl in DIR and rotates it when it is due:
 * 0, UPLOAD_CACHE_FULL when the bound refused it, UPLOAD_WRITE_FAILED on
 * any other failure. */
static int32_t spool_line(const char *dir, int32_t kind, const char *text, uint32_t length)
{
    char name[24], path[kMaxSpoolPath];
    format_segment_name(kind, 0, name, sizeof name);
    snprintf(path, sizeof path, "%s/%s", dir, name);
    uint64_t now = now_ms();
    if (!bound_admit(dir, (uint64_t)length + 1, now))
        return UPLOAD_CACHE_FULL;
    spool_file *s = open_spool_of(kind);
    if (s && !still_current(s, path, now)) {
        close_spool(s);
        s = nullptr;
    }
    if (!s) {
        s = free_slot();
        if (!open_spool(s, kind, dir, name, path, now))
            return UPLOAD_WRITE_FAILED;
    }
    s->last_use = ++g_calls;
    if (s->size == 0)
        s->started_ms = now;
    if (!append_line(s, text, length))
        return UPLOAD_WRITE_FAILED;
    fault_cleared();
    forward_wake();
    if (bound_due(s->size, s->started_ms, now) && !s->torn) {
        close_spool(s);
        bound_rotate(dir, kind);
    }
    return 0;
}

extern "C" CLT_DLL_EXPORT int32_t _upload2mgr(int32_t kind, const char *text, uint32_t length, int32_t)
{
    if (!text)
        return UPLOAD_INVALID;
    if (length > UPLOAD_MAX_TEXT)
        return UPLOAD_TOO_LONG;
    if (memchr(text, '\n', length))
        return UPLOAD_INVALID;
    std::lock_guard<std::mutex> lock(g_upload_lock);
    char dir[kMaxSpoolDir];
    if (!spool_dir_now(dir))
        return UPLOAD_WRITE_FAILED;
    refresh_settings(dir);
    int32_t result = g_forced ? g_forced_result : 0;
    if (result < 0)
        return result;
    int32_t spooled = spool_line(dir, kind, text, length);
    if (spooled == UPLOAD_WRITE_FAILED)
        upload_stat_add(g_upload_stats.spool_write_errors);
    return spooled < 0 ? spooled : result;
}

/* The host's call at start (the module loads this stand-in only at its
 * first report): reads the settings, takes the first picture of the spool
 * for the statistics and starts the forwarder when a collector is named. */
extern "C" CLT_DLL_EXPORT void upload2mgr_start(void)
{
    std::lock_guard<std::mutex> lock(g_upload_lock);
    char dir[kMaxSpoolDir];
    if (!spool_dir_now(dir))
        return;
    refresh_settings(dir);
    bound_admit(dir, 0, now_ms());
}
