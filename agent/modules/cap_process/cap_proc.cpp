/*
 * cap_proc.cpp - reading processes from /proc and executables from disk
 * for the process-capture stand-in on Linux (cap_proc_win32.cpp is the
 * Windows way; the text rules of cap_proc.h are in cap_text.cpp).
 * Stateless; runs on whichever thread asks (the worker on a cache miss,
 * the feed thread for a new image).
 */
#include "agent/modules/cap_process/cap_proc.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace {

constexpr size_t STAT_LINE_MAX = 1024;    /* a stat line is about 300 bytes */
constexpr size_t STATUS_TEXT_MAX = 4096;  /* "Uid:" is in the first ten lines */
constexpr size_t PASSWD_BUF_SIZE = 16384; /* getpwuid_r's scratch space */
constexpr size_t MD5_READ_CHUNK = 65536;

/* Reads up to size - 1 bytes of /proc/PID/NAME, terminated; the byte
 * count, or -1 when the file cannot be read.  /proc hands out as much of
 * such a file as fits in one read, so a short read is its end: an open, a
 * read and a close. */
ssize_t read_proc_file(uint32_t pid, const char *name, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t total = 0;
    while (total + 1 < size) {
        size_t want = size - 1 - total;
        ssize_t n = read(fd, buf + total, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += (size_t)n;
        if ((size_t)n < want)
            break;
    }
    close(fd);
    buf[total] = '\0';
    return (ssize_t)total;
}

bool read_real_uid(uint32_t pid, uint32_t &out)
{
    char buf[STATUS_TEXT_MAX];
    if (read_proc_file(pid, "status", buf, sizeof buf) <= 0)
        return false;
    const char *line = strstr(buf, "\nUid:");
    if (!line)
        return false;
    out = (uint32_t)strtoul(line + 5, nullptr, 10);
    return true;
}

bool same_file(const struct stat &st, const exe_identity &want)
{
    /* The device is left out: a file system may show stat() another device
     * number than the one its inodes carry (btrfs subvolumes). */
    return (uint64_t)st.st_ino == want.ino && (int64_t)st.st_size == want.size &&
           (int64_t)st.st_mtim.tv_sec == want.mtime_sec && (uint32_t)st.st_mtim.tv_nsec == want.mtime_nsec;
}

bool md5_of_fd(int fd, char out[PROC_MD5_SIZE], const std::atomic<bool> *stop)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    unsigned char buf[MD5_READ_CHUNK];
    while (ok) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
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

bool md5_of_file(const char *name, const exe_identity *want, char out[PROC_MD5_SIZE], const std::atomic<bool> *stop)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (!want || same_file(st, *want)) && md5_of_fd(fd, out, stop);
    close(fd);
    return ok;
}

} // namespace

/* The command name in parentheses may hold blanks and ')', so fields count
 * from the last ')'. */
bool proc_read_stat(uint32_t pid, proc_stat &out)
{
    char buf[STAT_LINE_MAX];
    if (read_proc_file(pid, "stat", buf, sizeof buf) <= 0)
        return false;
    const char *open_paren = strchr(buf, '(');
    const char *p = strrchr(buf, ')');
    if (!open_paren || !p || p < open_paren)
        return false;
    size_t comm_len = (size_t)(p - open_paren - 1);
    if (comm_len >= COMM_SIZE)
        comm_len = COMM_SIZE - 1;
    memcpy(out.comm, open_paren + 1, comm_len);
    out.comm[comm_len] = '\0';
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
    out.start = fields[22 - 3];
    return true;
}

std::string proc_read_path(uint32_t pid)
{
    char link[64], buf[PROC_PATH_SIZE];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n < 0 || (size_t)n >= sizeof buf)
        return std::string();
    return std::string(buf, (size_t)n);
}

std::string proc_read_cmd_line(uint32_t pid)
{
    char buf[PROC_CMD_LINE_SIZE + 4];
    ssize_t n = read_proc_file(pid, "cmdline", buf, sizeof buf);
    return n > 0 ? cmd_line_of_args(buf, (size_t)n) : std::string();
}

void proc_read_image(uint32_t pid, proc_image &out)
{
    out.path = proc_read_path(pid);
    out.cmd_line = proc_read_cmd_line(pid);
    out.uid_known = read_real_uid(pid, out.uid);
    char link[64];
    snprintf(link, sizeof link, "/proc/%u/exe", pid);
    struct stat st;
    out.exe_known = stat(link, &st) == 0;
    if (out.exe_known)
        out.exe = exe_identity{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size,
                               (int64_t)st.st_mtim.tv_sec, (uint32_t)st.st_mtim.tv_nsec};
}

bool md5_of_exe(uint32_t pid, const std::string &path, const exe_identity *want, char out[PROC_MD5_SIZE],
                const std::atomic<bool> *stop)
{
    if (pid != 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%u/exe", pid);
        return md5_of_file(link, want, out, stop);
    }
    return !path.empty() && md5_of_file(path.c_str(), want, out, stop);
}

void user_name_of(uint32_t uid, char out[PROC_USER_SIZE])
{
    char buf[PASSWD_BUF_SIZE];
    struct passwd pw, *found = nullptr;
    if (getpwuid_r((uid_t)uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        copy_cut(out, PROC_USER_SIZE, pw.pw_name, strlen(pw.pw_name));
        return;
    }
    snprintf(out, PROC_USER_SIZE, "%u", (unsigned)uid);
}

uint64_t boot_ns_to_ticks(uint64_t ns)
{
    static const uint64_t ns_per_tick = 1000000000ull / (uint64_t)sysconf(_SC_CLK_TCK);
    return ns / ns_per_tick;
}

uint64_t proc_coarse_clock_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}
