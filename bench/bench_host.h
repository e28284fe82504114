/*
 * bench_host.h - what the benchmarks of the agent's cost on this host
 * share: clocks, the CPU time of a process or of its capture thread, the
 * kernel's run-time statistics of the agent's BPF programs, and a paced
 * loop of short loopback connections.  Linux only; the statistics need
 * root.
 */
#ifndef CLT_BENCH_HOST_H
#define CLT_BENCH_HOST_H

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

namespace bench_host {

inline uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* CPU time of this process, all its threads. */
inline double self_cpu_us()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

/* utime + stime of a /proc/.../stat file, in microseconds; -1 if gone. */
inline double stat_cpu_us(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) * 1e6 / (double)sysconf(_SC_CLK_TCK);
}

inline double process_cpu_us(pid_t pid) { return stat_cpu_us("/proc/" + std::to_string(pid) + "/stat"); }

/* utime + stime of the process's threads whose name starts with NAME. */
inline double thread_cpu_us(pid_t pid, const char *name)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    double cpu = 0;
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/comm").c_str(), "r");
        char comm[32] = {};
        if (f && fgets(comm, sizeof comm, f) && strncmp(comm, name, strlen(name)) == 0)
            cpu += stat_cpu_us(dir + "/" + e->d_name + "/stat");
        if (f)
            fclose(f);
    }
    closedir(d);
    return cpu;
}

/* The CPU time the scheduler counted for the threads of the process, in
 * microseconds (/proc/PID/task/TID/schedstat, in nanoseconds, where the
 * stat file's clock ticks are 10 ms coarse), leaving out the threads whose
 * name starts with `skip`; -1 if it is gone. */
inline double scheduled_cpu_us(pid_t pid, const char *skip = nullptr)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    unsigned long long total = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (skip) {
            FILE *c = fopen((dir + "/" + e->d_name + "/comm").c_str(), "r");
            char comm[32] = {};
            bool skipped = c && fgets(comm, sizeof comm, c) && strncmp(comm, skip, strlen(skip)) == 0;
            if (c)
                fclose(c);
            if (skipped)
                continue;
        }
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            total += ns;
        if (f)
            fclose(f);
    }
    closedir(d);
    return (double)total / 1e3;
}

/* ---- the kernel's statistics of a process's BPF programs ------------------- */

inline long bpf_call(int cmd, bpf_attr &attr) { return syscall(SYS_bpf, cmd, &attr, sizeof attr); }

struct prog_figures {
    uint64_t run_time_ns = 0, run_cnt = 0;
};
using prog_table = std::map<std::string, prog_figures>;

/* The programs the process holds, by name, with their counts now. */
inline prog_table programs_of(pid_t pid)
{
    prog_table out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        FILE *f = fopen((dir + "/" + e->d_name).c_str(), "r");
        if (!f)
            continue;
        char line[256];
        unsigned id = 0;
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "prog_id: %u", &id) == 1)
                break;
        fclose(f);
        if (!id)
            continue;
        bpf_attr attr{};
        attr.prog_id = id;
        int fd = (int)bpf_call(BPF_PROG_GET_FD_BY_ID, attr);
        if (fd < 0)
            continue;
        bpf_prog_info info{};
        bpf_attr get{};
        get.info.bpf_fd = (uint32_t)fd;
        get.info.info_len = sizeof info;
        get.info.info = (uint64_t)(uintptr_t)&info;
        if (bpf_call(BPF_OBJ_GET_INFO_BY_FD, get) == 0)
            out[info.name] = {info.run_time_ns, info.run_cnt};
        close(fd);
    }
    closedir(d);
    return out;
}

/* What each program did between two looks. */
inline prog_table programs_since(const prog_table &before, const prog_table &now)
{
    prog_table out;
    for (const auto &[name, f] : now) {
        auto b = before.find(name);
        prog_figures d = f;
        if (b != before.end()) {
            d.run_time_ns -= b->second.run_time_ns;
            d.run_cnt -= b->second.run_cnt;
        }
        out[name] = d;
    }
    return out;
}

/* Keeps the kernel's run-time statistics on while it lives. */
struct bpf_stats_on {
    int fd = -1;
    bpf_stats_on()
    {
        bpf_attr attr{};
        attr.enable_stats.type = BPF_STATS_RUN_TIME;
        fd = (int)bpf_call(BPF_ENABLE_STATS, attr);
    }
    ~bpf_stats_on()
    {
        if (fd >= 0)
            close(fd);
    }
    bpf_stats_on(const bpf_stats_on &) = delete;
    bpf_stats_on &operator=(const bpf_stats_on &) = delete;
};

/* ---- the connection loop ----------------------------------------------------- */

inline sockaddr_in ipv4(const char *a, uint16_t port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, a, &s.sin_addr);
    return s;
}

/* Sleeps until `due` on the monotonic clock (at once if past). */
inline void sleep_until(uint64_t due)
{
    uint64_t now = mono_ns();
    if (due <= now)
        return;
    timespec ts{(time_t)((due - now) / 1000000000u), (long)((due - now) % 1000000000u)};
    nanosleep(&ts, nullptr);
}

/* A server thread, listening on 127.10.60.1, and `rate` connections a
 * second for `seconds` from the calling thread (connect, one byte each
 * way, close); false when a connection failed.  Where the loop cannot keep
 * the rate, it runs behind; the seconds it took are in *took_s.  The
 * server's accept() asks for the peer's address where `ask_address` says. */
inline bool connection_loop(int rate, int seconds, double *took_s = nullptr, bool ask_address = false)
{
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = ipv4("127.10.60.1", 0);
    socklen_t len = sizeof at;
    if (bind(l, (sockaddr *)&at, sizeof at) != 0 || listen(l, 1024) != 0 || getsockname(l, (sockaddr *)&at, &len))
        return false;
    const int total = rate * seconds;
    std::thread server([&] {
        for (int i = 0; i < total; i++) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int c = ask_address ? accept(l, (sockaddr *)&peer, &plen) : accept(l, nullptr, nullptr);
            char b;
            if (c < 0 || read(c, &b, 1) != 1 || write(c, &b, 1) != 1) {
                if (c >= 0)
                    close(c);
                break;
            }
            close(c);
        }
    });
    bool ok = true;
    uint64_t start = mono_ns();
    for (int i = 0; i < total && ok; i++) {
        sleep_until(start + (uint64_t)i * 1000000000u / (uint64_t)rate);
        char from[32];
        snprintf(from, sizeof from, "127.10.61.%d", 1 + i % 50);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = ipv4(from, 0);
        char b = 'x';
        ok = bind(s, (sockaddr *)&src, sizeof src) == 0 && connect(s, (sockaddr *)&at, sizeof at) == 0 &&
             write(s, &b, 1) == 1 && read(s, &b, 1) == 1;
        close(s);
    }
    if (!ok)
        shutdown(l, SHUT_RDWR);
    server.join();
    close(l);
    if (took_s)
        *took_s = (double)(mono_ns() - start) / 1e9;
    return ok;
}

} // namespace bench_host

#endif
