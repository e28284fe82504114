/*
 * dns_cache_posix.cpp - dns_cache_os.h on Linux: stat and a non-blocking
 * open checked with fstat.  No state.
 */
#include "platform/dns_cache_os.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/home.h"

namespace {

/* What one read takes in. */
constexpr size_t kReadChunk = 65536;

dns_file_id id_of(const struct stat &st)
{
    dns_file_id id;
    id.dev = (uint64_t)st.st_dev;
    id.ino = (uint64_t)st.st_ino;
    id.size = (uint64_t)st.st_size;
    id.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    id.regular = S_ISREG(st.st_mode);
    return id;
}

} // namespace

std::string dns_cache_file_path()
{
    const char *env = getenv("DNSAPI_CACHE_FILE");
    if (env && *env)
        return env;
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return std::string();
    return std::string(home) + "/../var/cache/dns_cache.txt";
}

int dns_file_look(const std::string &path, dns_file_id *id)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        *id = id_of(st);
        return 1;
    }
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool dns_file_read(const std::string &path, dns_file_id *id, bool (*take)(void *ctx, const char *data, size_t size),
                   void *ctx)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    *id = id_of(st);
    std::vector<char> buf(kReadChunk);
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0 || !take(ctx, buf.data(), (size_t)got))
            break;
    }
    close(fd);
    return ok;
}
