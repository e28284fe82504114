/*
 * live_support.h - helpers of the live tests: loopback sockets bound to a
 * chosen 127.0.0.x address, DNS answers built by hand, the spool's reports
 * as parsed JSON, a bounded poll, whether the kernel loads BPF programs,
 * and a network namespace of a test's own.
 */
#ifndef CLT_TESTS_LIVE_SUPPORT_H
#define CLT_TESTS_LIVE_SUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/* True once cond() holds, polling every 20 ms for up to timeout_ms. */
inline bool poll_until(const std::function<bool()> &cond, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/* Whether this kernel loads a BPF program at all (a two-instruction socket
 * filter): where it does not, the eBPF source cannot run and its tests may
 * skip; anywhere else they must run. */
inline bool kernel_loads_bpf()
{
    /* r0 = 0; exit */
    bpf_insn prog[2] = {};
    prog[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    prog[1].code = BPF_JMP | BPF_EXIT;
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = (uint64_t)(uintptr_t)prog;
    attr.insn_cnt = 2;
    attr.license = (uint64_t)(uintptr_t) "GPL";
    int fd = (int)syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* The calling thread in a network namespace of its own, with loopback up,
 * until the object is destroyed: connections made there, and by processes
 * forked from this thread, are apart from every other test's.  ok() is
 * false (with the reason in why()) when the namespace cannot be made. */
class private_netns {
public:
    inline private_netns();
    inline ~private_netns();
    private_netns(const private_netns &) = delete;
    private_netns &operator=(const private_netns &) = delete;
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

private:
    int saved_ = -1;
    bool ok_ = false;
    std::string why_;
};

private_netns::private_netns()
{
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
        why_ = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    if (!up)
        why_ = std::string("bringing lo up: ") + strerror(errno);
    ok_ = up;
}

private_netns::~private_netns()
{
    if (saved_ < 0)
        return;
    if (setns(saved_, CLONE_NEWNET) != 0)
        perror("setns back to the test's network namespace");
    close(saved_);
}

/* A child process that runs body(report_fd, command_fd) and then waits to
 * be released, so that its process stays readable while its reports are
 * checked.  It may be forked from a threaded program, so body makes system
 * calls only.  It tells the parent numbers with child_report, and may wait
 * for a step of the parent's with child_wait_step.  Destroying the object
 * releases the child (closing its command pipe) and reaps it. */
struct forked_child {
    pid_t pid = -1;
    int from_child = -1, to_child = -1;

    template <typename Body> bool start(Body body)
    {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            body(up[1], down[0]);
            char b;
            if (read(down[0], &b, 1) < 0)
                _exit(2);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        from_child = up[0];
        to_child = down[1];
        return pid > 0;
    }
    /* The next number the child reported; false on the bound. */
    bool next(uint32_t &v, int timeout_ms = 10000)
    {
        pollfd p{from_child, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1 && read(from_child, &v, sizeof v) == (ssize_t)sizeof v;
    }
    void step()
    {
        char b = 's';
        signal(SIGPIPE, SIG_IGN);
        if (write(to_child, &b, 1) != 1) {
        }
    }
    /* Closing the command pipe ends the child wherever it waits. */
    ~forked_child()
    {
        if (pid <= 0)
            return;
        close(to_child);
        int status;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(10000);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(from_child);
    }
};

inline void child_report(int fd, uint32_t v)
{
    if (write(fd, &v, sizeof v) != (ssize_t)sizeof v)
        _exit(3);
}

inline void child_wait_step(int fd)
{
    char b;
    if (read(fd, &b, 1) != 1)
        _exit(4);
}

/* How long a read of a datagram socket from bound_socket waits. */
constexpr int kDatagramWaitSeconds = 10;
/* A socket of `type` bound to addr:port (port 0: any); -1 on failure,
 * also when another socket holds that address and port. */
int bound_socket(int type, const char *addr, uint16_t port);
/* The local port of a bound socket. */
uint16_t local_port(int fd);

/* One DNS resource record of an answer. */
struct dns_rr {
    std::string name;
    uint16_t type; /* 1 A, 5 CNAME */
    uint32_t ttl;
    std::string value; /* dotted address or host name */
};
/* A DNS response (id 0x4242) to an A question for qname with the given
 * answers;
 * flags2 is the second byte of the flags (0x80 with TC adds 0x02 to the
 * first; pass tc = true). */
std::vector<uint8_t> dns_answer(const std::string &qname, const std::vector<dns_rr> &answers, bool tc = false);
/* A DNS query for qname, type A. */
std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id);
/* A DNS query for qname of qtype (1 A, 28 AAAA, ...), recursion desired;
 * with edns_size non-zero it carries an OPT record offering that UDP
 * payload size. */
std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id, uint16_t qtype, uint16_t edns_size);
/* Sends query from a UDP socket bound to `from` (any port) to server:53
 * and waits up to timeout_ms for the answer with the query's id; the
 * answer, or empty when none came. */
std::vector<uint8_t> dns_ask(const char *from, const char *server, const std::vector<uint8_t> &query,
                             int timeout_ms = 2000);
/* The records of an answer's answer section (type 1: dotted address, 28:
 * IPv6 text, 5: host name, others: empty value), its rcode and whether it carries an OPT
 * record; ok is false for a message that cannot be read. */
struct dns_reply {
    bool ok = false;
    int rcode = -1;
    bool has_opt = false;
    std::vector<dns_rr> answers;
};
dns_reply parse_dns_reply(const std::vector<uint8_t> &message);

/* The message bodies of the reports in a spool file, each a compact JSON
 * text parsed into key/value access through the callback. */
struct report {
    std::string event_id;
    long long process_id = -1;
    std::string process_path, process_md5, process_cmd_line;
    /* The process's start time in clock ticks << 22 | its pid, as text. */
    std::string process_guid;
    std::string src_ip, dst_ip, query_name, query_results;
    long long src_port = -1, dst_port = -1, connect = -1;
    /* The first node of proc_trees: the process's parent. */
    long long parent_id = -1;
    std::string parent_path;
};
/* The reports of the spool's active segment PATH, after those of its
 * numbered segments (PATH.NNNNNNNNNN), oldest first. */
std::vector<report> read_reports(const std::string &path);

#endif
