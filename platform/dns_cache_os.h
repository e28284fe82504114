/*
 * dns_cache_os.h - what the resolver cache (dns_cache.cpp) asks of the
 * system about its file: where it is, what it is now, and its bytes.
 * linux/dns_cache_posix.cpp and windows/dns_cache_win32.cpp.  No state.
 */
#ifndef CLT_PLATFORM_DNS_CACHE_OS_H
#define CLT_PLATFORM_DNS_CACHE_OS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* What a file is: the same device and inode (volume and file index), size
 * and modification and change times (in nanoseconds) is the same file, and
 * whether it is a regular file. */
struct dns_file_id {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool regular = false;
};

/* DNSAPI_CACHE_FILE when set, else @/../var/cache/dns_cache.txt; "" when
 * there is no agent directory. */
std::string dns_cache_file_path();

/* Looks at PATH, links followed: 1 with *id filled when something is
 * there, 0 when nothing is (no such file or folder), -1 when it cannot be
 * told. */
int dns_file_look(const std::string &path, dns_file_id *id);

/* Reads the regular file PATH without ever waiting: anything but a regular
 * file is refused before it is opened (a FIFO would block until a writer
 * came, a device might never end), and what was opened must be a regular
 * file too.  Hands its bytes to TAKE a chunk at a time until the end or
 * until TAKE returns false; *id is the identity of what was read.  False
 * when it cannot be opened or read. */
bool dns_file_read(const std::string &path, dns_file_id *id, bool (*take)(void *ctx, const char *data, size_t size),
                   void *ctx);

#endif
