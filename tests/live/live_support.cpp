/*
 * live_support.cpp - see live_support.h.
 */
#include "tests/live/live_support.h"

#include "tests/support/dns_wire.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

// Gives tests the pieces to speak DNS over real IPv4 sockets and to read back logged events.
// Queries and canned answers are built by one shared message writer, so both start with the same
// 12-byte header and single question. A query goes out through a freshly bound datagram socket,
// and the raw reply is returned as bytes for the parser to turn into records. Separately, a log of
// JSON lines is unpacked into report structs. Failures show up as -1, an empty vector or an unset
// ok flag, not as exceptions raised here.
int bound_socket(int type, const char *addr, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (type == SOCK_STREAM) {
        /* For a listener after TIME_WAIT.  Not for datagrams: there it lets
         * a second socket take the same address and port (another run of
         * the suite), and each would read the other's packets. */
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    } else {
        /* A datagram that never comes fails the read instead of hanging it. */
        timeval limit{kDatagramWaitSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// With port 0 passed to bound_socket the kernel picks the port, and this is how a caller learns
// it. If getsockname fails, the zeroed address makes the result 0.
uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id) { return wire_message(id, false, qname, 1); }

std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id, uint16_t qtype, uint16_t edns_size)
{
    std::vector<uint8_t> b = wire_message(id, false, qname, qtype);
    if (edns_size) {
        b[11] = 1; /* ARCOUNT */
        /* The root name, OPT (41), the payload size, extended rcode 0,
         * version 0, no flags, no options. */
        const uint8_t opt[] = {0, 0, 41, uint8_t(edns_size >> 8), uint8_t(edns_size), 0, 0, 0, 0, 0, 0};
        b.insert(b.end(), opt, opt + sizeof opt);
    }
    return b;
}

// Returns the first datagram whose ID matches the query's, or an empty vector on failure or
// timeout. Only the two ID bytes are compared, not the sender or the question.
std::vector<uint8_t> dns_ask(const char *from, const char *server, const std::vector<uint8_t> &query, int timeout_ms)
{
    std::vector<uint8_t> answer;
    int fd = bound_socket(SOCK_DGRAM, from, 0);
    if (fd < 0 || query.size() < 2)
        return answer;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, server, &to.sin_addr);
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
        ssize_t(query.size())) {
        // One fixed deadline covers the whole wait, so unrelated datagrams can't extend it: with a
        // 1000 ms limit, a stray packet after 300 ms leaves about 700 ms for the next poll.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                break;
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n >= 2 && buf[0] == query[0] && buf[1] == query[1]) {
                answer.assign(buf.begin(), buf.begin() + n);
                break;
            }
        }
    }
    close(fd);
    return answer;
}

namespace {

/* Reads a possibly compressed name at *at, moving *at past it; false when
 * it runs off the message or loops. */
bool read_name(const std::vector<uint8_t> &m, size_t &at, std::string &name)
{
    name.clear();
    size_t p = at;
    bool jumped = false;
    // Labels and pointers both count as hops, so a pointer that leads back to itself ends in false
    // after 64 rounds.
    for (int hops = 0; hops < 64; hops++) {
        if (p >= m.size())
            return false;
        uint8_t len = m[p];
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= m.size())
                return false;
            // Only the first pointer fixes where the caller resumes, since the name's bytes in the
            // record end there, whatever later jumps do.
            if (!jumped)
                at = p + 2;
            jumped = true;
            // The low 14 bits are an offset from the start of the message: C0 0C points to offset
            // 12, just after the header.
            p = size_t(len & 0x3F) << 8 | m[p + 1];
            continue;
        }
        if (len == 0) {
            if (!jumped)
                at = p + 1;
            return true;
        }
        if (p + 1 + len > m.size())
            return false;
        if (!name.empty())
            name += '.';
        name.append(m.begin() + long(p + 1), m.begin() + long(p + 1 + len));
        p += 1 + len;
    }
    return false;
}

// Does no bounds check; callers must make sure that at + 1 lies inside the message.
uint16_t get16(const std::vector<uint8_t> &m, size_t at) { return uint16_t(m[at] << 8 | m[at + 1]); }

} // namespace

dns_reply parse_dns_reply(const std::vector<uint8_t> &m)
{
    dns_reply r;
    if (m.size() < 12)
        return r;
    r.rcode = m[3] & 0x0F;
    size_t at = 12;
    std::string name;
    for (uint16_t q = get16(m, 4); q > 0; q--) {
        if (!read_name(m, at, name) || at + 4 > m.size())
            return r;
        at += 4;
    }
    size_t records = size_t(get16(m, 6)) + get16(m, 8) + get16(m, 10);
    for (size_t i = 0; i < records; i++) {
        dns_rr rr;
        if (!read_name(m, at, rr.name) || at + 10 > m.size())
            return r;
        rr.type = get16(m, at);
        rr.ttl = uint32_t(get16(m, at + 4)) << 16 | get16(m, at + 6);
        size_t len = get16(m, at + 8), data = at + 10;
        if (data + len > m.size())
            return r;
        if (rr.type == 1 && len == 4) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &m[data], text, sizeof text);
            rr.value = text;
        } else if (rr.type == 28 && len == 16) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &m[data], text, sizeof text);
            rr.value = text;
        } else if (rr.type == 5) {
            size_t p = data;
            if (!read_name(m, p, rr.value))
                return r;
        }
        r.has_opt |= rr.type == 41;
        if (i < get16(m, 6))
            r.answers.push_back(rr);
        at = data + len;
    }
    r.ok = true;
    return r;
}

std::vector<uint8_t> dns_answer(const std::string &qname, const std::vector<dns_rr> &answers, bool tc)
{
    std::vector<wire_rr> records;
    for (const dns_rr &rr : answers)
        records.push_back({rr.name, rr.type, rr.ttl, rr.value});
    return wire_message(0x4242, true, qname, 1, records, tc);
}

namespace {

std::string text_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Gives -1 for a missing or non-numeric field, which keeps it distinct from a real 0. Reading
// valuedouble keeps values beyond int range, such as 3000000000, that valueint would clamp.
long long number_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? (long long)v->valuedouble : -1;
}

} // namespace

/* The spool's numbered segments of the active file PATH, oldest first,
 * then PATH itself. */
static std::vector<std::string> segments_of(const std::string &path)
{
    std::vector<std::string> numbered;
    std::string dir = path.substr(0, path.rfind('/')), prefix = path.substr(path.rfind('/') + 1) + ".";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename();
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0)
            numbered.push_back(e.path());
    }
    std::sort(numbered.begin(), numbered.end()); /* ten digits: the order of the numbers */
    numbered.push_back(path);
    return numbered;
}

std::vector<report> read_reports(const std::string &path)
{
    std::vector<report> out;
    std::string text;
    for (const std::string &segment : segments_of(path)) {
        std::ifstream f(segment);
        text.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        cJSON *env = cJSON_Parse(line.c_str());
        const cJSON *msg = env ? cJSON_GetObjectItemCaseSensitive(env, "message") : nullptr;
        cJSON *body = cJSON_IsString(msg) ? cJSON_Parse(msg->valuestring) : nullptr;
        if (body) {
            report r;
            r.event_id = text_of(body, "event_id");
            r.process_id = number_of(body, "process_id");
            r.process_path = text_of(body, "process_path");
            r.process_guid = text_of(body, "process_guid");
            r.process_md5 = text_of(body, "process_md5");
            r.process_cmd_line = text_of(body, "process_cmd_line");
            r.src_ip = text_of(body, "src_ip");
            r.dst_ip = text_of(body, "dst_ip");
            r.query_name = text_of(body, "query_name");
            r.query_results = text_of(body, "query_results");
            r.src_port = number_of(body, "src_port");
            r.dst_port = number_of(body, "dst_port");
            r.connect = number_of(body, "connect");
            const cJSON *tree = cJSON_GetObjectItemCaseSensitive(body, "proc_trees");
            if (const cJSON *parent = cJSON_IsArray(tree) ? cJSON_GetArrayItem(tree, 0) : nullptr) {
                r.parent_id = number_of(parent, "process_id");
                r.parent_path = text_of(parent, "process_path");
            }
            out.push_back(r);
        }
        cJSON_Delete(body);
        cJSON_Delete(env);
    }
    return out;
}
