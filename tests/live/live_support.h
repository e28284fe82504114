/*
 * live_support.h - helpers of the live tests: loopback sockets bound to a
 * chosen 127.0.0.x address, DNS answers built by hand, the spool's reports
 * as parsed JSON, and a bounded poll.
 */
#ifndef CLT_TESTS_LIVE_SUPPORT_H
#define CLT_TESTS_LIVE_SUPPORT_H

#include <stdint.h>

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

/* A socket of `type` bound to addr:port (port 0: any); -1 on failure. */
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
/* A DNS response to an A question for qname with the given answers;
 * flags2 is the second byte of the flags (0x80 with TC adds 0x02 to the
 * first; pass tc = true). */
std::vector<uint8_t> dns_answer(const std::string &qname, const std::vector<dns_rr> &answers, bool tc = false);
/* A DNS query for qname, type A. */
std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id);

/* The message bodies of the reports in a spool file, each a compact JSON
 * text parsed into key/value access through the callback. */
struct report {
    std::string event_id;
    long long process_id = -1;
    std::string process_path, process_md5, process_cmd_line;
    std::string src_ip, dst_ip, query_name, query_results;
    long long src_port = -1, dst_port = -1, connect = -1;
};
std::vector<report> read_reports(const std::string &path);

#endif
