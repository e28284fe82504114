/*
 * ctl_os.h - how clt-netctl reaches the agent: ctl_os_posix.cpp over the
 * installation's AF_UNIX socket, ctl_os_win32.cpp over its named pipe.
 */
#ifndef CLT_CTL_OS_H
#define CLT_CTL_OS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "platform/home.h"

/* Replies are bounded by the server; this only guards against a runaway
 * peer. */
constexpr size_t CTL_MAX_REPLY = 4 * 1024 * 1024;

/* Sends TEXT, which holds LINES request lines, to the agent of PATHS and
 * reads the replies for up to TIMEOUT_MS.  2 when no agent answers (the
 * reason in *why, one line without a newline), else 0 with what came in
 * *reply; *complete says whether every reply came in time.  Prints
 * nothing: the agent's own metrics writer asks this way too. */
int ctl_exchange(const clt_agent_paths &paths, const std::string &text, size_t lines, int timeout_ms,
                 std::string *reply, bool *complete, std::string *why);

/* Whether the locale's characters are UTF-8 (Windows: the programs run
 * with UTF-8 as their code page). */
bool ctl_locale_utf8(void);

/* Whether the reader of standard output is gone (a pipe closed by head):
 * a follower then ends instead of waiting for its next line to fail. */
bool ctl_output_closed(void);

/* Whether standard output is a terminal, and its width in columns (80
 * when it is none or cannot tell). */
bool ctl_output_is_terminal(void);
size_t ctl_output_columns(void);

/* Where NEEDLE first occurs in TEXT, or null: glibc's memmem, which
 * reads a gigabyte of spool about as fast as grep; a plain search where the
 * C library has none. */
const char *ctl_find(const char *text, size_t len, const char *needle, size_t needle_len);

/* Which file a descriptor or a path is: its device and its number there
 * (POSIX: st_dev and st_ino; Windows: the volume's serial number and the
 * file index, since the C runtime's fstat gives 0 for both and stat gives
 * another device).  Equal identities are the same file. */
struct file_identity {
    uint64_t dev = 0, ino = 0;
    bool operator==(const file_identity &o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const file_identity &o) const { return !(*this == o); }
};
bool ctl_fd_identity(int fd, file_identity *out);
bool ctl_path_identity(const std::string &path, file_identity *out);

/* printf into a string, for the reasons above (short texts). */
__attribute__((format(printf, 1, 2))) inline std::string ctl_text(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

#endif
