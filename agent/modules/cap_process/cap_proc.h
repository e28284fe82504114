/*
 * cap_proc.h - what the process-capture stand-in reads from /proc and from
 * executable files: a process's stat line, its image (path, command line,
 * uid, the identity of its executable), md5 digests and user names, and the
 * rules by which a text is cut to fit a record's field.
 *
 * Stateless: every function reads the system afresh, on the caller's
 * thread.  The caches that keep the answers live in cap_cache.
 */
#ifndef CLT_AGENT_CAP_PROC_H
#define CLT_AGENT_CAP_PROC_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <compare>
#include <string>

#include "clt_net/proc_info.h"

constexpr int PID_BITS = 22;                   /* Linux PID_MAX_LIMIT is 2^22 */
constexpr uint32_t PID_LIMIT = 1u << PID_BITS; /* no pid reaches it */
constexpr size_t COMM_SIZE = 16;               /* the kernel's TASK_COMM_LEN */

/* Which file an image runs: the md5 of a file is known by these. */
struct exe_identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0;
    uint32_t mtime_nsec = 0;
    auto operator<=>(const exe_identity &) const = default;
};

struct proc_stat {
    uint32_t ppid = 0;
    uint64_t start = 0;      /* clock ticks since boot, field 22 */
    char comm[COMM_SIZE] = ""; /* field 2, the kernel's command name */
};

/* What a process runs, as /proc shows it now. */
struct proc_image {
    std::string path;        /* "" when unreadable or longer than the field */
    std::string cmd_line;    /* cut to fit */
    uint32_t uid = 0;
    bool uid_known = false;
    exe_identity exe;
    bool exe_known = false;
};

/* What a fork or an exec says about a process; from the feed or /proc. */
struct proc_facts {
    uint32_t pid = 0;
    uint64_t start = 0;
    uint64_t start_ns = 0;     /* the same in nanoseconds since boot; 0 where only ticks are known */
    uint32_t ppid = 0;
    uint64_t parent_start = 0;
    bool parent_known = false;
    uint32_t uid = 0;
    bool uid_known = false;
    char comm[COMM_SIZE] = "";
    bool comm_known = false;
    proc_image image;          /* exec only */
};

/* Parent, start time and command name from /proc/PID/stat; false when the
 * process has no /proc entry. */
bool proc_read_stat(uint32_t pid, proc_stat &out);

/* Path, command line, real uid and executable identity of pid.  Parts that
 * cannot be read stay empty (a kernel thread has no executable). */
void proc_read_image(uint32_t pid, proc_image &out);

/* Everything /proc says of pid now (what an exec would say), st being its
 * stat line just read; false when the pid changed hands while it was read. */
bool proc_read_facts(uint32_t pid, const proc_stat &st, proc_facts &out);

/* readlink of /proc/PID/exe; "" when unreadable or too long for the field. */
std::string proc_read_path(uint32_t pid);
/* /proc/PID/cmdline as cmd_line shows it; "" when unreadable. */
std::string proc_read_cmd_line(uint32_t pid);

/* Lowercase hex md5 of an executable: read through /proc/PID/exe when pid
 * is not 0 (the very file the process runs, even when its path was since
 * replaced), else through path.  With want, the file opened must be that
 * one (inode, size and modification time), or nothing is hashed.  stop,
 * when set, ends a long read early.  False when nothing was hashed. */
bool md5_of_exe(uint32_t pid, const std::string &path, const exe_identity *want, char out[PROC_MD5_SIZE],
                const std::atomic<bool> *stop);

/* The user name of uid (getpwuid_r), else the uid as decimal text; cut to
 * fit the record's field. */
void user_name_of(uint32_t uid, char out[PROC_USER_SIZE]);

/* How many bytes of text (len bytes) fit a field of size bytes with its
 * terminator: all of them, or a cut that does not split a UTF-8 sequence.
 * A run of continuation bytes without its lead (not UTF-8) is cut at the
 * field's end, so a cut never goes back more than one character. */
size_t utf8_fit(const char *text, size_t len, size_t size);

/* Copies text into a field of size bytes, cut by utf8_fit, terminated. */
void copy_cut(char *field, size_t size, const char *text, size_t len);

/* The argument area of a process (arguments, each terminated) as cmd_line
 * shows it: the arguments joined by blanks, cut to fit. */
std::string cmd_line_of_args(const char *args, size_t len);

/* A start time in nanoseconds since boot as /proc/PID/stat gives it. */
uint64_t boot_ns_to_ticks(uint64_t ns);

/* Monotonic milliseconds of the system's cheapest clock (Linux:
 * CLOCK_MONOTONIC_COARSE, which the vDSO answers without a system call;
 * Windows: GetTickCount64). */
uint64_t proc_coarse_clock_ms();

#endif
