/*
 * tavbase_keepalive.cpp - heartbeat files of registered modules.
 *
 * A supervisor reads var/run/keepalive_NAME: "UNIX_SECONDS TIMEOUT\n", the
 * time of the last heartbeat and how long the module may stay silent.  Each
 * file is replaced whole (temporary file and rename), so a reader never sees
 * a half-written one.  var/run must be the agent's own folder, not a link;
 * nothing planted in it is written through (tavbase_files.cpp).
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

/* A module name becomes part of a file name: at most this long, and only
 * letters, digits, '_', '-' and '.' (never "." or ".."), so it cannot leave
 * var/run. */
constexpr size_t kMaxName = 64;
/* At most this many modules are registered at once. */
constexpr size_t kMaxModules = 64;

struct module_beat {
    std::string name;
    int timeout;
};

/* The registered modules, guarded by g_lock: reg_module and unload come
 * from the agent's threads, update_module_time from a timer thread. */
std::mutex g_lock;
std::vector<module_beat> g_modules;

bool valid_name(const char *name)
{
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > kMaxName || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

int run_dir(std::string *out)
{
    char dir[4096];
    if (dirutils_path_transform("@/../var/run", dir, sizeof dir) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    *out = dir;
    return 0;
}

/* var/run, made if missing and refused unless it is the agent's own
 * folder (not a link); a descriptor of it, or -1 with errno set. */
int open_run_dir()
{
    std::string dir;
    if (run_dir(&dir) != 0)
        return -1;
    return tav_private_dir_open(dir.c_str(), nullptr);
}

int write_beat(int dirfd, const module_beat &m)
{
    char text[64];
    int n = snprintf(text, sizeof text, "%lld %d\n", (long long)time(nullptr), m.timeout);
    std::string name = "keepalive_" + m.name;
    return tavbase_write_private_file(dirfd, name.c_str(), text, (size_t)n);
}

void close_keeping_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

} // namespace

extern "C" int load_keepalive_resource(void)
{
    int dirfd = open_run_dir();
    if (dirfd < 0)
        return errno ? errno : -1;
    close(dirfd);
    return 0;
}

extern "C" int reg_module(const char *name, int timeout_seconds)
{
    if (!valid_name(name) || timeout_seconds < 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    module_beat *m = nullptr;
    for (auto &e : g_modules)
        if (e.name == name)
            m = &e;
    if (!m) {
        if (g_modules.size() >= kMaxModules) {
            errno = ENOSPC;
            return -1;
        }
        g_modules.push_back({name, timeout_seconds});
        m = &g_modules.back();
    }
    m->timeout = timeout_seconds;
    int dirfd = open_run_dir();
    if (dirfd < 0)
        return -1;
    int rc = write_beat(dirfd, *m);
    close_keeping_errno(dirfd);
    return rc == 0 ? 0 : -1;
}

extern "C" void update_module_time(void *unused)
{
    (void)unused;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_modules.empty())
        return;
    int dirfd = open_run_dir();
    for (const auto &m : g_modules)
        if (dirfd < 0 || write_beat(dirfd, m) != 0)
            error_output(LOG_WARNING, "tavbase", __LINE__, "keep-alive of %s not written: %s", m.name.c_str(),
                         strerror(errno));
    if (dirfd >= 0)
        close(dirfd);
}

extern "C" void unload_keepalive_resource(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_modules.clear();
}
