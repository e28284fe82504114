/*
 * cap_process.cpp - the process-capture stand-in (zel_cap_process.4.so).
 *
 * Builds proc_info records of real processes from /proc: a query prepares the
 * process itself and then its ancestors, nearest first; pop hands them out
 * in that order, pick(i) gives ancestor i (0 = the parent).  The records
 * belong to this module and stay valid until the next query.
 *
 * Where each field comes from:
 *   guid      start time (/proc/PID/stat, clock ticks since boot) << 22 | pid.
 *             Linux pids stay below 2^22, so the guid is fixed for the life
 *             of a process and differs between processes (a reused pid has a
 *             later start time).  guid_kind is always 0.
 *   path      readlink /proc/PID/exe; empty when unreadable or longer than
 *             the field (a cut path would name another file).
 *   md5       of the executable read through /proc/PID/exe, lowercase hex,
 *             cached per file identity (device, inode, size, mtime); empty
 *             when unreadable.
 *   cmd_line  /proc/PID/cmdline, arguments joined by blanks, cut to fit.
 *   user_name the real uid's name (getpwuid_r), else the uid as text; cut.
 *   app_type  the last type tagged for that process with _add_app_type.
 *
 * Every call comes from one thread, the monitor's worker thread, so the
 * module keeps its state in plain file-level variables without locks.
 */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "clt_net/proc_info.h"

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t MD5_CACHE_MAX = 256;     /* distinct executables remembered */
constexpr size_t APP_TYPE_TABLE_MAX = 4096; /* tagged processes remembered */
constexpr int PID_BITS = 22;              /* Linux PID_MAX_LIMIT is 2^22 */

/* ---- state, owned by the calling (worker) thread ----------------------- */

/* The records of the last query: [0] the process, [1..] its ancestors. */
proc_info g_records[1 + PROC_TREE_MAX];
int g_record_count = 0;
int g_pop_next = 0;

struct file_identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime_sec;
    long mtime_nsec;
    bool operator<(const file_identity &o) const
    {
        return std::tie(dev, ino, size, mtime_sec, mtime_nsec) <
               std::tie(o.dev, o.ino, o.size, o.mtime_sec, o.mtime_nsec);
    }
};

/* md5 texts by file identity; the oldest entry goes first when full. */
std::map<file_identity, std::string> g_md5_cache;
std::deque<file_identity> g_md5_order;

/* A tag is kept with the start time of the process it was given to, so a
 * later process that reuses the pid does not inherit it. */
struct app_tag {
    uint64_t start_time;
    char type[PROC_APP_TYPE_SIZE];
};
std::unordered_map<uint32_t, app_tag> g_app_types;

/* ---- /proc reading ----------------------------------------------------- */

/* Reads up to size - 1 bytes of a small /proc file, terminated; the byte
 * count, or -1 when the file cannot be read. */
ssize_t read_proc_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total + 1 < size) {
        ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    close(fd);
    buf[total] = '\0';
    return (ssize_t)total;
}

struct proc_stat {
    uint32_t ppid;
    uint64_t start_time;
};

/* Parent and start time from /proc/PID/stat.  The command name in
 * parentheses may hold blanks and ')', so fields count from the last ')'. */
bool read_stat(uint32_t pid, proc_stat &out)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    if (read_proc_file(path, buf, sizeof buf) <= 0)
        return false;
    const char *p = strrchr(buf, ')');
    if (!p)
        return false;
    /* After ") ": field 3 state, 4 ppid, ... 22 starttime. */
    p++;
    unsigned long long fields[20] = {};
    int field = 3;
    char *end;
    while (field <= 22 && *p) {
        while (*p == ' ')
            p++;
        if (field == 3) {
            while (*p && *p != ' ')
                p++;
        } else {
            fields[field - 3] = strtoull(p, &end, 10);
            p = end;
        }
        field++;
    }
    if (field <= 22)
        return false;
    out.ppid = (uint32_t)fields[4 - 3];
    out.start_time = fields[22 - 3];
    return true;
}

/* The real uid from the "Uid:" line of /proc/PID/status. */
bool read_real_uid(uint32_t pid, uid_t &out)
{
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%u/status", pid);
    if (read_proc_file(path, buf, sizeof buf) <= 0)
        return false;
    const char *line = strstr(buf, "\nUid:");
    if (!line)
        return false;
    out = (uid_t)strtoul(line + 5, nullptr, 10);
    return true;
}

/* Copies text into a field of size bytes, cutting at a UTF-8 character
 * boundary so that a cut text is still valid in a report. */
void copy_cut(char *field, size_t size, const char *text, size_t len)
{
    if (len >= size) {
        len = size - 1;
        while (len > 0 && ((unsigned char)text[len] & 0xC0) == 0x80)
            len--;
    }
    memcpy(field, text, len);
    field[len] = '\0';
}

void fill_path(uint32_t pid, proc_info &r)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    ssize_t n = readlink(link, r.path, sizeof r.path);
    if (n < 0 || (size_t)n >= sizeof r.path)
        n = 0;
    r.path[n] = '\0';
}

void fill_cmd_line(uint32_t pid, proc_info &r)
{
    char path[64], buf[PROC_CMD_LINE_SIZE + 4];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    ssize_t n = read_proc_file(path, buf, sizeof buf);
    if (n <= 0) {
        r.cmd_line[0] = '\0';
        return;
    }
    while (n > 0 && buf[n - 1] == '\0')
        n--;
    for (ssize_t i = 0; i < n; i++)
        if (buf[i] == '\0')
            buf[i] = ' ';
    copy_cut(r.cmd_line, sizeof r.cmd_line, buf, (size_t)n);
}

void fill_user_name(uint32_t pid, proc_info &r)
{
    uid_t uid;
    if (!read_real_uid(pid, uid)) {
        r.user_name[0] = '\0';
        return;
    }
    char buf[16384];
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        copy_cut(r.user_name, sizeof r.user_name, pw.pw_name, strlen(pw.pw_name));
        return;
    }
    snprintf(r.user_name, sizeof r.user_name, "%u", (unsigned)uid);
}

/* ---- md5 --------------------------------------------------------------- */

bool md5_of_fd(int fd, char out[PROC_MD5_SIZE])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    unsigned char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(ctx, buf, (size_t)n) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == 16;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return false;
    for (unsigned i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return true;
}

void remember_md5(const file_identity &id, const char *md5)
{
    if (g_md5_cache.size() >= MD5_CACHE_MAX) {
        g_md5_cache.erase(g_md5_order.front());
        g_md5_order.pop_front();
    }
    g_md5_cache.emplace(id, md5);
    g_md5_order.push_back(id);
}

/* Reads the executable through /proc/PID/exe, which names the very file the
 * process runs even when its path was since replaced or deleted. */
void fill_md5(uint32_t pid, proc_info &r)
{
    r.md5[0] = '\0';
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    int fd = open(link, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        file_identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        auto hit = g_md5_cache.find(id);
        if (hit != g_md5_cache.end()) {
            snprintf(r.md5, sizeof r.md5, "%s", hit->second.c_str());
        } else if (md5_of_fd(fd, r.md5)) {
            remember_md5(id, r.md5);
        } else {
            r.md5[0] = '\0';
        }
    }
    close(fd);
}

/* ---- records ----------------------------------------------------------- */

uint64_t make_guid(uint32_t pid, uint64_t start_time)
{
    return start_time << PID_BITS | (pid & ((1u << PID_BITS) - 1));
}

void fill_app_type(uint32_t pid, uint64_t start_time, proc_info &r)
{
    auto it = g_app_types.find(pid);
    if (it != g_app_types.end() && it->second.start_time == start_time)
        snprintf(r.app_type, sizeof r.app_type, "%s", it->second.type);
    else
        r.app_type[0] = '\0';
}

/* Fills r for pid; false when the process has no /proc entry (any more). */
bool fill_record(uint32_t pid, proc_info &r, uint32_t &ppid)
{
    proc_stat st;
    if (pid == 0 || pid > INT32_MAX || !read_stat(pid, st))
        return false;
    memset(&r, 0, sizeof r);
    r.guid = make_guid(pid, st.start_time);
    r.guid_kind = PROC_GUID_PLAIN;
    r.pid = (int32_t)pid;
    fill_path(pid, r);
    fill_md5(pid, r);
    fill_cmd_line(pid, r);
    fill_user_name(pid, r);
    fill_app_type(pid, st.start_time, r);
    ppid = st.ppid;
    return true;
}

/* Drops the tags of processes that ended (or whose pid was reused). */
void drop_ended_tags()
{
    for (auto it = g_app_types.begin(); it != g_app_types.end();) {
        proc_stat st;
        if (!read_stat(it->first, st) || st.start_time != it->second.start_time)
            it = g_app_types.erase(it);
        else
            ++it;
    }
}

} // namespace

#define CAP_EXPORT extern "C" __attribute__((visibility("default")))

/* The count is accepted for the caller's sake; the tree depth is fixed at
 * PROC_TREE_MAX. */
CAP_EXPORT int _init_process_info(int)
{
    g_record_count = g_pop_next = 0;
    return 0;
}

CAP_EXPORT void _free_process_info(void)
{
    g_record_count = g_pop_next = 0;
    g_md5_cache.clear();
    g_md5_order.clear();
    g_app_types.clear();
}

/* Prepares the process and up to PROC_TREE_MAX ancestors.  The chain ends
 * after the process whose parent is 0 (init, kthreadd), or at an ancestor
 * that has vanished.  flag (0 for listeners, 1 for connections) does not
 * change the records: both callers want the same facts about the process. */
CAP_EXPORT int _query_process_info(uint32_t pid, int flag)
{
    (void)flag;
    g_record_count = g_pop_next = 0;
    uint32_t parent = 0;
    if (!fill_record(pid, g_records[0], parent))
        return -1;
    int count = 1;
    while (parent != 0 && count < 1 + PROC_TREE_MAX) {
        uint32_t next = 0;
        if (!fill_record(parent, g_records[count], next))
            break;
        count++;
        parent = next;
    }
    g_record_count = count;
    return 0;
}

CAP_EXPORT proc_info *_pop_process_info(void)
{
    if (g_pop_next >= g_record_count)
        return nullptr;
    return &g_records[g_pop_next++];
}

CAP_EXPORT proc_info *_pick_process_info(int index)
{
    if (index < 0 || index + 1 >= g_record_count)
        return nullptr;
    return &g_records[index + 1];
}

/* Tags a running process; -1 for bad arguments, a process that does not
 * exist, or a full table (after ended processes were dropped).  The text is
 * cut to fit the record's field. */
CAP_EXPORT int _add_app_type(uint32_t pid, const char *type, int len)
{
    if (!type || len < 0)
        return -1;
    proc_stat st;
    if (pid == 0 || pid > INT32_MAX || !read_stat(pid, st))
        return -1;
    if (g_app_types.size() >= APP_TYPE_TABLE_MAX && !g_app_types.count(pid)) {
        drop_ended_tags();
        if (g_app_types.size() >= APP_TYPE_TABLE_MAX)
            return -1;
    }
    size_t n = strnlen(type, (size_t)len);
    app_tag &tag = g_app_types[pid];
    tag.start_time = st.start_time;
    copy_cut(tag.type, sizeof tag.type, type, n);
    return 0;
}
