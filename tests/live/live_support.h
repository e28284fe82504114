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
/* A DNS query for qname of qtype (1 A, 28 AAAA, ...), recursion desired;
 * with edns_size non-zero it carries an OPT record offering that UDP
 * payload size. */
std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id, uint16_t qtype, uint16_t edns_size);
/* Sends query from a UDP socket bound to `from` (any port) to server:53
 * and waits up to timeout_ms for the answer with the query's id; the
 * answer, or empty when none came. */
std::vector<uint8_t> dns_ask(const char *from, const char *server, const std::vector<uint8_t> &query,
                             int timeout_ms = 2000);
/* The records of an answer's answer section (type 1: dotted address, 5:
 * host name, others: empty value), its rcode and whether it carries an OPT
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
    std::string src_ip, dst_ip, query_name, query_results;
    long long src_port = -1, dst_port = -1, connect = -1;
};
std::vector<report> read_reports(const std::string &path);

#endif
