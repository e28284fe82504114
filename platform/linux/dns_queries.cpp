/*
 * dns_queries.cpp - the queries waiting for their answer (dns_queries.h).
 *
 * Three views of the same queries: by flow and id (what an answer must
 * match), by flow alone (to tell a mismatched answer from an unsolicited
 * one) and in the order they were sent (to forget them when their window
 * has passed, or when kDnsMaxPendingQueries are remembered).  The order
 * keeps answered queries too until they reach its front, so it is bounded
 * by the same limit, not by what is still waiting.
 */
#include "platform/linux/dns_queries.h"

#include <string.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct flow_id {
    dns_flow flow;
    uint16_t id;
};

bool same_flow(const dns_flow &a, const dns_flow &b)
{
    return memcmp(a.client, b.client, 16) == 0 && memcmp(a.server, b.server, 16) == 0 &&
           a.client_port == b.client_port && a.server_port == b.server_port;
}

/* FNV-1a over the fields, one at a time (the structures have padding). */
struct hasher {
    static uint64_t mix(uint64_t h, const void *data, size_t n)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; i++)
            h = (h ^ p[i]) * 1099511628211ull;
        return h;
    }
    static uint64_t of(const dns_flow &f)
    {
        uint64_t h = 14695981039346656037ull;
        h = mix(h, f.client, 16);
        h = mix(h, f.server, 16);
        h = mix(h, &f.client_port, 2);
        return mix(h, &f.server_port, 2);
    }
    size_t operator()(const dns_flow &f) const { return size_t(of(f)); }
    size_t operator()(const flow_id &k) const { return size_t(mix(of(k.flow), &k.id, 2)); }
};

struct equal {
    bool operator()(const dns_flow &a, const dns_flow &b) const { return same_flow(a, b); }
    bool operator()(const flow_id &a, const flow_id &b) const { return a.id == b.id && same_flow(a.flow, b.flow); }
};

struct waiting {
    std::string question; /* lower-case */
    uint64_t seq;
};

struct sent {
    flow_id key;
    uint64_t seq;
    int64_t at_ms;
};

/* ---- file-level state: the listener's, under its read lock ---- */

/* Made on first use and never destroyed: the listener's thread starts while
 * the library's static objects are still being built, and may still run
 * while they are torn down. */
struct waiting_queries {
    std::unordered_map<flow_id, std::vector<waiting>, hasher, equal> by_id;
    std::unordered_map<dns_flow, uint32_t, hasher, equal> by_flow; /* queries waiting on each flow */
    std::deque<sent> order;
    uint64_t seq = 0;
};

waiting_queries &queries()
{
    static waiting_queries *q = new waiting_queries;
    return *q;
}

std::string lower_question(const uint8_t *q, size_t len)
{
    std::string out(reinterpret_cast<const char *>(q), len);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

/* Forgets the query SEQ of KEY if it still waits. */
void forget(const flow_id &key, uint64_t seq)
{
    waiting_queries &q = queries();
    auto it = q.by_id.find(key);
    if (it == q.by_id.end())
        return;
    auto &list = it->second;
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].seq == seq) {
            list.erase(list.begin() + long(i));
            auto f = q.by_flow.find(key.flow);
            if (f != q.by_flow.end() && --f->second == 0)
                q.by_flow.erase(f);
            break;
        }
    if (list.empty())
        q.by_id.erase(it);
}

/* Forgets what has waited its whole window, and the oldest beyond the bound. */
void expire(int64_t now_ms, size_t room_for)
{
    std::deque<sent> &order = queries().order;
    while (!order.empty() &&
           (order.front().at_ms + kDnsQueryWindowMs <= now_ms || order.size() + room_for > kDnsMaxPendingQueries)) {
        forget(order.front().key, order.front().seq);
        order.pop_front();
    }
}

} // namespace

void dns_query_sent(const dns_flow &flow, uint16_t id, const uint8_t *question, size_t len, int64_t now_ms)
{
    if (len == 0 || len > kDnsMaxQuestionBytes)
        return;
    expire(now_ms, 1);
    waiting_queries &q = queries();
    flow_id key{flow, id};
    uint64_t seq = q.seq++;
    q.by_id[key].push_back(waiting{lower_question(question, len), seq});
    q.by_flow[flow]++;
    q.order.push_back(sent{key, seq, now_ms});
}

dns_match dns_query_answered(const dns_flow &flow, uint16_t id, const uint8_t *question, size_t len,
                             int64_t now_ms)
{
    expire(now_ms, 0);
    waiting_queries &q = queries();
    if (q.by_flow.find(flow) == q.by_flow.end())
        return dns_match::unsolicited;
    flow_id key{flow, id};
    auto it = q.by_id.find(key);
    if (it == q.by_id.end() || len == 0 || len > kDnsMaxQuestionBytes)
        return dns_match::mismatched;
    std::string asked = lower_question(question, len);
    for (const waiting &w : it->second)
        if (w.question == asked) {
            forget(key, w.seq);
            return dns_match::answered;
        }
    return dns_match::mismatched;
}

size_t dns_queries_waiting(int64_t now_ms)
{
    expire(now_ms, 0);
    size_t n = 0;
    for (const auto &entry : queries().by_flow)
        n += entry.second;
    return n;
}

void dns_queries_forget()
{
    waiting_queries &q = queries();
    q.by_id.clear();
    q.by_flow.clear();
    q.order.clear();
}
