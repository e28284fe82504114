/*
 * common.h - what every area of the module shares: the log macros, the
 * seconds clock of the limiter and the repeat suppression, the connection
 * record handed from the router to the connection pipeline, the INI value
 * reader, the manager address and the source-address fix-up.
 *
 * A leaf: it includes no other header of the module.
 */
#ifndef CLT_COMMON_H
#define CLT_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "agent/tavbase/tavbase.h"
#include "clt_net/proc_info.h"
#include "platform/win32.h"

/* The module's exports: the five functions of its interface, and nothing
 * else, leave the library. */
#define CLT_EXPORT extern "C" __attribute__((visibility("default")))

/* The level is tested here, against the threshold the base library
 * publishes, so that a message above it costs one load and one branch and
 * its arguments are not even evaluated. */
#define CLT_LOG(level, ...)                                                                   \
    do {                                                                                      \
        const int clt_log_level_ = (level);                                                   \
        if (tavbase_log_enabled(clt_log_level_))                                              \
            error_output(clt_log_level_, __FILE_NAME__, __LINE__, __VA_ARGS__);              \
    } while (0)
#define LOG_E(...) CLT_LOG(LOG_ERROR, __VA_ARGS__)
#define LOG_W(...) CLT_LOG(LOG_WARNING, __VA_ARGS__)
#define LOG_I(...) CLT_LOG(LOG_INFO, __VA_ARGS__)
#define LOG_D(...) CLT_LOG(LOG_DEBUG, __VA_ARGS__)
/* COUNT occurrences of one error line at once, collapsed as COUNT LOG_E
 * calls would be, for the cost of one. */
#define LOG_E_TIMES(count, ...)                                                               \
    do {                                                                                      \
        if (tavbase_log_enabled(LOG_ERROR))                                                   \
            error_output_times(LOG_ERROR, __FILE_NAME__, __LINE__, (count), __VA_ARGS__);    \
    } while (0)
/* A line of a diagnostic dump someone asked for: info level, never
 * collapsed, since entries that differ only in what a line does not show
 * (a key's dns_crc) print the same text. */
#define LOG_DUMP(...)                                                                         \
    do {                                                                                      \
        if (tavbase_log_enabled(LOG_INFO))                                                    \
            error_output_uncollapsed(LOG_INFO, __FILE_NAME__, __LINE__, __VA_ARGS__);        \
    } while (0)

/* One connection event as the router prepares it for the connection
 * pipeline; lives on the router's stack for the duration of the call.
 *
 * The router hands over the addresses as the record carried them (saddr,
 * daddr) and leaves their texts empty: the gates key on the binary form,
 * and the pipeline writes the texts (conn_fill_ip_texts) only once an
 * event has passed them, so a suppressed repeat formats nothing. */
struct conn_info {
    uint32_t pid;
    uint32_t connect_status;
    proc_info *proc;      /* set by the connection pipeline */
    char protocol[4];     /* "tcp" */
    uint32_t src_port;    /* host byte order */
    uint32_t dst_port;    /* host byte order */
    char src_ip[46];      /* dotted text of saddr, or an IPv6 text (common6.h) */
    char dst_ip[46];      /* dotted text of daddr, or an IPv6 text */
    uint32_t saddr;       /* network byte order */
    uint32_t daddr;
};

/* The longest dotted IPv4 text and its terminator: "255.255.255.255". */
enum { IPV4_DOTTED_SIZE = 16 };
static_assert(sizeof(conn_info::src_ip) >= IPV4_DOTTED_SIZE);

/* Writes the dotted text of ADDRESS (network byte order) into OUT, which
 * has room for IPV4_DOTTED_SIZE bytes: the text inet_ntoa gives, without its
 * shared buffer.  Returns the text's length. */
size_t format_ipv4(uint32_t address, char *out);

/* Writes src_ip and dst_ip from saddr and daddr, each only while empty. */
void conn_fill_ip_texts(conn_info *conn);

/* The seconds clock: the low 32 bits of the monotonic milliseconds, divided
 * by 1000.  It wraps after about 49.7 days; a stored time later than now
 * counts as expired wherever times are compared. */
uint32_t now_seconds(void);

/* The rule for one numeric INI key: strtol base 10, clamped to 32 bits.
 * Sets *value and returns 0 when the key exists, -1 when it is missing. */
int read_ini_long(ini_file *ini, const char *section, const char *key, int32_t *value);

/* The manager address from @/../config/server.ini, as the unsigned decimal
 * text of its network-order value (16 bytes).  0 or -1. */
int get_mgr_ip(char *out);

/* Replaces a src_ip of exactly "0.0.0.0" by the host's address text.  0, or
 * -1 when host_ip is null or empty. */
int fix_src_ip(conn_info *conn, const char *host_ip);

#endif
