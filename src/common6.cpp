/*
 * common6.cpp - the IPv6 text and the manager's IPv6 address; see
 * common6.h.  No state: every call reads its input afresh.
 */
#include "src/common6.h"

#include "src/common.h"

#define SERVER_INI "@/../config/server.ini"

enum { PATH_BUFFER_SIZE = 512, MGR_ADDR_TEXT_MAX = 64 };

bool ipv6_is_unspecified(const uint8_t *a)
{
    static const uint8_t zero[16] = {0};
    return ipv6_equal(a, zero);
}

bool ipv6_is_loopback(const uint8_t *a)
{
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ipv6_equal(a, loopback);
}

namespace {

const char k_hex[] = "0123456789abcdef";

/* One field without leading zeros. */
char *put_field(char *p, unsigned v)
{
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = v >> shift & 0xf;
        if (digit || started || shift == 0) {
            *p++ = k_hex[digit];
            started = true;
        }
    }
    return p;
}

/* The first longest run of zero fields, if two or more long. */
void longest_zero_run(const unsigned (&f)[8], int &start, int &length)
{
    start = -1;
    length = 0;
    for (int i = 0; i < 8;) {
        if (f[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && f[j] == 0)
            j++;
        if (j - i > length && j - i >= 2) {
            start = i;
            length = j - i;
        }
        i = j;
    }
}

bool is_v4_mapped(const uint8_t *a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, sizeof prefix) == 0;
}

} // namespace

size_t format_ipv6(const uint8_t *a, char *out)
{
    if (is_v4_mapped(a)) {
        uint32_t v4;
        memcpy(&v4, a + 12, sizeof v4);
        memcpy(out, "::ffff:", 7);
        return 7 + format_ipv4(v4, out + 7);
    }
    unsigned f[8];
    for (int i = 0; i < 8; i++)
        f[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
    int run, run_length;
    longest_zero_run(f, run, run_length);
    char *p = out;
    for (int i = 0; i < 8; i++) {
        if (i == run) {
            *p++ = ':';
            if (i == 0)
                *p++ = ':';
            i += run_length - 1;
            continue;
        }
        p = put_field(p, f[i]);
        if (i < 7)
            *p++ = ':';
    }
    *p = '\0';
    return (size_t)(p - out);
}

int read_mgr_ip6(ipv6_addr *out)
{
    char path[PATH_BUFFER_SIZE] = {0};
    dirutils_path_transform(SERVER_INI, path, sizeof path);
    ini_file *ini = ini_file_load(path);
    if (!ini) {
        LOG_E("read_mgr_ip6 : open ini file %s failed", path);
        return -1;
    }
    const char *addr = ini_file_get(ini, "config", "addr");
    if (!addr) {
        LOG_E("read_mgr_ip6 : read mgr srv ip failed");
        ini_file_free(ini);
        return -1;
    }
    char text[MGR_ADDR_TEXT_MAX] = {0};
    size_t n = strnlen(addr, sizeof text);
    /* A literal in brackets, as a URL writes it, is the address inside. */
    if (n >= 2 && n < sizeof text && addr[0] == '[' && addr[n - 1] == ']')
        memcpy(text, addr + 1, n - 2);
    else if (n < sizeof text)
        memcpy(text, addr, n);
    ini_file_free(ini);
    memset(out, 0, sizeof *out);
    if (inet_pton(AF_INET6, text, out->b) != 1)
        memset(out, 0, sizeof *out);
    return 0;
}
