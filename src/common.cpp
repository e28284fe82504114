/*
 * common.cpp - helpers every area of the module shares: the seconds clock,
 * the reader of numeric INI values, the manager's address from server.ini,
 * the dotted text of an address and the fix-up of an unspecified source
 * address.
 *
 * No state of its own beyond a constant table: every call reads the clock
 * or the files afresh.
 */
#include "src/common.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define SERVER_INI "@/../config/server.ini"

enum { PATH_BUFFER_SIZE = 512, MGR_IP_TEXT_SIZE = 22 };

uint32_t now_seconds(void)
{
    timer_init();
    /* Only the low 32 bits of the milliseconds count: the clock wraps after
     * about 49.7 days, and every comparison of its times allows for that. */
    uint32_t ms = (uint32_t)timer_ticks2ms(timer_get_ticks());
    return ms / 1000u;
}

int read_ini_long(ini_file *ini, const char *section, const char *key, int32_t *value)
{
    const char *text = ini_file_get(ini, section, key);
    if (!text)
        return -1;
    /* strtol's rule: leading blanks skipped, the number ends at the first
     * character that is not part of it, no number at all reads as 0.  long
     * is wider than 32 bits here, so a value beyond the 32-bit range is
     * brought to the nearest 32-bit limit, as a 32-bit strtol would. */
    long number = strtol(text, nullptr, 10);
    if (number > INT32_MAX)
        number = INT32_MAX;
    else if (number < INT32_MIN)
        number = INT32_MIN;
    *value = (int32_t)number;
    return 0;
}

int read_mgr_ip(char *out)
{
    if (!out) {
        LOG_E("param mgr_ip is null\n");
        return -1;
    }
    char path[PATH_BUFFER_SIZE] = {0};
    dirutils_path_transform(SERVER_INI, path, sizeof path);
    ini_file *ini = ini_file_load(path);
    if (!ini) {
        LOG_E("read_mgr_ip : open ini file %s failed", path);
        return -1;
    }
    int result = -1;
    const char *addr = ini_file_get(ini, "config", "addr");
    if (!addr) {
        LOG_E("read_mgr_ip : read mgr srv ip failed");
    } else if (get_ipaddr_by_host(addr, out) == 0) {
        LOG_E("read_mgr_ip from addr failed");
    } else {
        LOG_D("read_mgr_ip : %s", out);
        result = 0;
    }
    ini_file_free(ini);
    return result;
}

int get_mgr_ip(char *out)
{
    if (!out) {
        LOG_E("[get_mgr_ip]: params error!");
        return -1;
    }
    char dotted[MGR_IP_TEXT_SIZE] = {0};
    if (read_mgr_ip(dotted) != 0)
        return -1;
    LOG_D("size: %u", (unsigned)strlen(dotted));
    /* inet_addr gives the address in network byte order; the default filter
     * compares it with the records' addresses as they are stored. */
    uint32_t addr = (uint32_t)inet_addr(dotted);
    str_snprintf(out, IPV4_DOTTED_SIZE, "%u", addr);
    LOG_D("mgr ip: %s", out);
    return 0;
}

namespace {

/* The decimal text of every byte value, three characters with its length
 * in the fourth, so one octet is one four-byte copy. */
struct octet_text {
    char text[4];
};

constexpr octet_text make_octet(unsigned v)
{
    octet_text o = {};
    unsigned n = 0;
    if (v >= 100)
        o.text[n++] = (char)('0' + v / 100);
    if (v >= 10)
        o.text[n++] = (char)('0' + v / 10 % 10);
    o.text[n++] = (char)('0' + v % 10);
    o.text[3] = (char)n;
    return o;
}

struct octet_table {
    octet_text entries[256];
};

constexpr octet_table make_octet_table()
{
    octet_table t = {};
    for (unsigned v = 0; v < 256; v++)
        t.entries[v] = make_octet(v);
    return t;
}

constexpr octet_table k_octets = make_octet_table();

} // namespace

/* The address's bytes in memory order are the dotted text's order.  Each
 * octet is copied whole (four bytes) and the cursor moves by its length, so
 * the last copy may write up to offset 15: inside the 16 bytes. */
size_t format_ipv4(uint32_t address, char *out)
{
    unsigned char bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    char *p = out;
    for (unsigned char b : bytes) {
        const octet_text &o = k_octets.entries[b];
        memcpy(p, o.text, sizeof o.text);
        p += o.text[3];
        *p++ = '.';
    }
    p[-1] = '\0';
    return (size_t)(p - 1 - out);
}

void conn_fill_ip_texts(conn_info *conn)
{
    if (conn->src_ip[0] == '\0')
        format_ipv4(conn->saddr, conn->src_ip);
    if (conn->dst_ip[0] == '\0')
        format_ipv4(conn->daddr, conn->dst_ip);
}

int fix_src_ip(conn_info *conn, const char *host_ip)
{
    if (!host_ip || host_ip[0] == '\0') {
        LOG_E("host ip error");
        return -1;
    }
    /* All eight bytes, the terminator included: "0.0.0.01" is left alone. */
    if (memcmp(conn->src_ip, "0.0.0.0", 8) == 0)
        str_snprintf(conn->src_ip, IPV4_DOTTED_SIZE, "%s", host_ip);
    return 0;
}
