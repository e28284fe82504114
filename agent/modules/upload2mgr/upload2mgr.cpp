/*
 * upload2mgr.cpp - the upload module zel_upload2mgr.2: _upload2mgr queues
 * each report as one line of var/spool/upload2mgr/KIND.jsonl.
 *
 * A report is compact JSON, which has no raw newline; a text holding a
 * newline byte would split one report over two lines of the spool, so it is
 * refused as an invalid argument rather than rewritten.  The line goes out
 * in a single write on an O_APPEND descriptor, so concurrent writers never
 * interleave inside a line.  Files are 0600 and the folder 0700 whatever the
 * umask: reports carry command lines and user names.
 *
 * config/upload2mgr.ini [upload] result = N makes every call return N
 * instead of 0, writing the line only when N is not negative; the file is
 * re-read when it changes.
 *
 * Results: 0 (or the forced N); -102 null text or a newline in it; -103 a
 * text over UPLOAD_MAX_TEXT bytes; -104 the spool cannot be written.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "agent/tavbase/tavbase.h"

#define UPLOAD_INI "@/../config/upload2mgr.ini"
#define UPLOAD_SPOOL "@/../var/spool/upload2mgr"
static const uint32_t UPLOAD_MAX_TEXT = 1024 * 1024;

enum { UPLOAD_INVALID = -102, UPLOAD_TOO_LONG = -103, UPLOAD_WRITE_FAILED = -104 };

/* The forced result as last read, and the file it came from; guarded by
 * g_upload_lock (callers may be on any thread). */
static std::mutex g_upload_lock;
static bool g_forced;
static int32_t g_forced_result;
static tav_file_stamp g_ini_stamp;

/* Re-reads the ini when it (or "@") changed since the last call. */
static void refresh_forced_result(void)
{
    char path[512];
    if (dirutils_path_transform(UPLOAD_INI, path, sizeof path) != 0)
        path[0] = '\0';
    if (!tav_file_changed(&g_ini_stamp, path))
        return;
    g_forced = false;
    if (ini_file *ini = g_ini_stamp.exists ? ini_file_load(path) : nullptr) {
        if (const char *v = ini_file_get(ini, "upload", "result")) {
            g_forced = true;
            g_forced_result = (int32_t)strtol(v, nullptr, 10);
        }
        ini_file_free(ini);
    }
}

static bool make_spool_dir(const char *dir)
{
    std::string d = dir, sofar;
    for (size_t at = 0; at != std::string::npos;) {
        at = d.find('/', at + 1);
        sofar = d.substr(0, at);
        if (!sofar.empty() && mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

/* Appends text and "\n" to KIND.jsonl in one write; false on any failure. */
static bool spool_line(int32_t kind, const char *text, uint32_t length)
{
    char dir[512];
    if (dirutils_path_transform(UPLOAD_SPOOL, dir, sizeof dir) != 0)
        return false;
    std::string path = std::string(dir) + "/" + std::to_string(kind) + ".jsonl";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && make_spool_dir(dir))
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    fchmod(fd, 0600); /* the umask may have left it wider on creation */
    std::string line(text, length);
    line += '\n';
    ssize_t n = write(fd, line.data(), line.size());
    bool ok = n == (ssize_t)line.size();
    if (close(fd) != 0)
        ok = false;
    return ok;
}

extern "C" __attribute__((visibility("default"))) int32_t _upload2mgr(int32_t kind,
                                                                       const char *text,
                                                                       uint32_t length, int32_t)
{
    if (!text)
        return UPLOAD_INVALID;
    if (length > UPLOAD_MAX_TEXT)
        return UPLOAD_TOO_LONG;
    if (memchr(text, '\n', length))
        return UPLOAD_INVALID;
    std::lock_guard<std::mutex> lock(g_upload_lock);
    refresh_forced_result();
    int32_t result = g_forced ? g_forced_result : 0;
    if (result < 0)
        return result;
    if (!spool_line(kind, text, length))
        return UPLOAD_WRITE_FAILED;
    return result;
}
