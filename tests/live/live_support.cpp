/*
 * live_support.cpp - see live_support.h.
 */
#include "tests/live/live_support.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

int bound_socket(int type, const char *addr, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

namespace {

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

void put_name(std::vector<uint8_t> &b, const std::string &name)
{
    size_t i = 0;
    while (i < name.size()) {
        size_t dot = name.find('.', i);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(uint8_t(dot - i));
        b.insert(b.end(), name.begin() + long(i), name.begin() + long(dot));
        i = dot + 1;
    }
    b.push_back(0);
}

std::vector<uint8_t> message(uint16_t id, uint8_t flags1, uint8_t flags2, const std::string &qname, uint16_t ancount)
{
    std::vector<uint8_t> b;
    put16(b, id);
    b.push_back(flags1);
    b.push_back(flags2);
    put16(b, 1);
    put16(b, ancount);
    put16(b, 0);
    put16(b, 0);
    put_name(b, qname);
    put16(b, 1); /* A */
    put16(b, 1); /* IN */
    return b;
}

} // namespace

std::vector<uint8_t> dns_query(const std::string &qname, uint16_t id) { return message(id, 0x01, 0x00, qname, 0); }

std::vector<uint8_t> dns_answer(const std::string &qname, const std::vector<dns_rr> &answers, bool tc)
{
    std::vector<uint8_t> b = message(0x4242, uint8_t(0x81 | (tc ? 0x02 : 0)), 0x80, qname, uint16_t(answers.size()));
    for (const dns_rr &rr : answers) {
        put_name(b, rr.name);
        put16(b, rr.type);
        put16(b, 1);
        put32(b, rr.ttl);
        if (rr.type == 1) {
            in_addr a{};
            inet_pton(AF_INET, rr.value.c_str(), &a);
            put16(b, 4);
            const uint8_t *p = reinterpret_cast<const uint8_t *>(&a.s_addr);
            b.insert(b.end(), p, p + 4);
        } else {
            std::vector<uint8_t> n;
            put_name(n, rr.value);
            put16(b, uint16_t(n.size()));
            b.insert(b.end(), n.begin(), n.end());
        }
    }
    return b;
}

namespace {

std::string text_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

long long number_of(const cJSON *o, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsNumber(v) ? (long long)v->valuedouble : -1;
}

} // namespace

std::vector<report> read_reports(const std::string &path)
{
    std::vector<report> out;
    std::ifstream in(path);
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
            r.process_md5 = text_of(body, "process_md5");
            r.process_cmd_line = text_of(body, "process_cmd_line");
            r.src_ip = text_of(body, "src_ip");
            r.dst_ip = text_of(body, "dst_ip");
            r.query_name = text_of(body, "query_name");
            r.query_results = text_of(body, "query_results");
            r.src_port = number_of(body, "src_port");
            r.dst_port = number_of(body, "dst_port");
            r.connect = number_of(body, "connect");
            out.push_back(r);
        }
        cJSON_Delete(body);
        cJSON_Delete(env);
    }
    return out;
}
