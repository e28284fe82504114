/*
 * cap_test_support.h - what the process-capture tests share: the module's
 * functions (those of proc_info.h and the test entry points of
 * cap_process_test.h), looked up once in the staged module, and builders of
 * the feed records a test injects with its own pids and start times.
 */
#ifndef CLT_TESTS_CAP_TEST_SUPPORT_H
#define CLT_TESTS_CAP_TEST_SUPPORT_H

#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "agent/modules/cap_process/cap_event.h"
#include "agent/modules/cap_process/cap_expect.h"
#include "agent/modules/cap_process/cap_process_test.h"
#include "clt_net/proc_info.h"
#include "tests/support/test_home.h"

struct cap_api {
    init_process_info_fn init;
    free_process_info_fn release;
    query_process_info_fn query;
    pop_process_info_fn pop;
    pick_process_info_fn pick;
    add_app_type_fn tag;
    cap_test_use_fake_feed_fn use_fake_feed;
    cap_test_inject_fn inject;
    cap_test_set_clock_ms_fn set_clock;
    cap_test_forget_fn forget;
    cap_test_counts_fn counts;
    cap_test_feed_name_fn feed_name;
    cap_expect_process_fn expect;
    cap_process_life_fn life;
};

/* The module stays loaded for the whole test program. */
inline bool load_cap(const TestHome &home, cap_api &api)
{
    static void *module =
        dlopen((home.bin() + "/zel_cap_process.4.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return false;
    api.init = (init_process_info_fn)dlsym(module, "_init_process_info");
    api.release = (free_process_info_fn)dlsym(module, "_free_process_info");
    api.query = (query_process_info_fn)dlsym(module, "_query_process_info");
    api.pop = (pop_process_info_fn)dlsym(module, "_pop_process_info");
    api.pick = (pick_process_info_fn)dlsym(module, "_pick_process_info");
    api.tag = (add_app_type_fn)dlsym(module, "_add_app_type");
    api.use_fake_feed = (cap_test_use_fake_feed_fn)dlsym(module, "cap_test_use_fake_feed");
    api.inject = (cap_test_inject_fn)dlsym(module, "cap_test_inject");
    api.set_clock = (cap_test_set_clock_ms_fn)dlsym(module, "cap_test_set_clock_ms");
    api.forget = (cap_test_forget_fn)dlsym(module, "cap_test_forget");
    api.counts = (cap_test_counts_fn)dlsym(module, "cap_test_counts");
    api.feed_name = (cap_test_feed_name_fn)dlsym(module, "cap_test_feed_name");
    api.expect = (cap_expect_process_fn)dlsym(module, CAP_EXPECT_PROCESS_SYMBOL);
    api.life = (cap_process_life_fn)dlsym(module, CAP_PROCESS_LIFE_SYMBOL);
    return api.init && api.release && api.query && api.pop && api.pick && api.tag && api.use_fake_feed &&
           api.inject && api.set_clock && api.forget && api.counts && api.feed_name && api.expect && api.life;
}

/* Writes config/cap_process.ini choosing the feed. */
inline void choose_feed(const TestHome &home, const std::string &feed)
{
    home.write("config/cap_process.ini", "[cap_process]\nfeed = " + feed + "\n");
}

inline std::string md5_of_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned i = 0; i < len; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 2 * len);
}

inline std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

/* Starts program with args after argv[0]; its pid, or -1. */
inline pid_t start_program(const std::string &program, std::vector<std::string> args)
{
    extern char **environ;
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

/* Field n (3 or later) of /proc/PID/stat, counted after the command name;
 * "" when the process is gone. */
inline std::string stat_field(pid_t pid, int n)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line, field;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return "";
    std::istringstream fields(line.substr(close + 2));
    for (int i = 3; i <= n && fields >> field; i++)
        if (i == n)
            return field;
    return "";
}

inline uint32_t parent_of(pid_t pid)
{
    return (uint32_t)strtoul(stat_field(pid, 4).c_str(), nullptr, 10);
}

/* The guid the module gives (pid, start ticks). */
inline uint64_t guid_of(uint32_t pid, uint64_t start_ticks)
{
    return start_ticks << 22 | pid;
}

/* ---- records a test injects --------------------------------------------- */

inline uint64_t ticks_to_ns(uint64_t ticks)
{
    return ticks * (1000000000ull / (uint64_t)sysconf(_SC_CLK_TCK));
}

/* A process the test makes up: pid, start ticks, and its parent's. */
struct fake_proc {
    uint32_t pid;
    uint64_t start;
    uint32_t ppid;
    uint64_t parent_start;
    uint32_t uid;
};

inline cap_task_event task_record(uint32_t what, const fake_proc &p)
{
    cap_task_event t{};
    t.what = what;
    t.pid = p.pid;
    t.start_ns = ticks_to_ns(p.start);
    t.ppid = p.ppid;
    t.parent_start_ns = ticks_to_ns(p.parent_start);
    t.uid = p.uid;
    return t;
}

/* An exec of path with args (each terminated, as in the argument area);
 * exe is the file's stat, or null for a file that is not there. */
inline std::unique_ptr<cap_exec_event> exec_record(const fake_proc &p, const std::string &path,
                                                   const std::string &args, const struct stat *exe = nullptr)
{
    auto e = std::make_unique<cap_exec_event>();
    memset(e.get(), 0, sizeof *e);
    e->task = task_record(CAP_EVENT_EXEC, p);
    std::string parts;
    for (size_t end = path.size(); end > 0;) {
        size_t slash = path.rfind('/', end - 1);
        parts += path.substr(slash + 1, end - slash - 1);
        parts += '\0';
        end = slash;
    }
    e->path_len = (unsigned)std::min(parts.size(), sizeof e->path);
    memcpy(e->path, parts.data(), e->path_len);
    e->path_parts = 0;
    e->path_complete = parts.size() <= sizeof e->path ? CAP_PATH_COMPLETE : CAP_PATH_PARTIAL;
    e->args_len = (unsigned)std::min(args.size(), sizeof e->args);
    memcpy(e->args, args.data(), e->args_len);
    std::string base = path.substr(path.rfind('/') + 1).substr(0, 15);
    memcpy(e->comm, base.data(), base.size());
    if (exe) {
        e->exe_ino = exe->st_ino;
        e->exe_size = exe->st_size;
        e->exe_mtime_sec = exe->st_mtim.tv_sec;
        e->exe_mtime_nsec = (unsigned)exe->st_mtim.tv_nsec;
        e->exe_dev = major(exe->st_dev) << 20 | minor(exe->st_dev);
    } else {
        e->exe_ino = 1;
    }
    return e;
}

/* The argument area of a command: each argument terminated. */
inline std::string arg_area(const std::vector<std::string> &args)
{
    std::string area;
    for (const std::string &a : args)
        area += a + '\0';
    return area;
}

#endif
