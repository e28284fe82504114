/*
 * dns_queries.h - the DNS queries this host sent, as the listener saw them
 * leave (dns_listener.cpp), each waiting for its answer.  The listener
 * learns an answer only when it answers one of them, the way a resolver
 * takes only the answer to its own question: the same transaction id, the
 * same addresses and ports the other way round, the same question, within
 * kDnsQueryWindowMs of the query.  An answer is taken once; a second one
 * to the same query is unsolicited.
 *
 * No lock of its own: the listener calls it under its read lock.  The
 * clock is the caller's (milliseconds, any origin, never going back).
 */
#ifndef CLT_PLATFORM_LINUX_DNS_QUERIES_H
#define CLT_PLATFORM_LINUX_DNS_QUERIES_H

#include <stddef.h>
#include <stdint.h>

/* Limits: how long a query waits for its answer (a resolver gives up on a
 * server after about that long and asks again, which is a query of its
 * own), the queries remembered at once (the oldest is forgotten first) and
 * the longest question (a name of 255 bytes, its type and class). */
constexpr int64_t kDnsQueryWindowMs = 5000;
constexpr size_t kDnsMaxPendingQueries = 4096;
constexpr size_t kDnsMaxQuestionBytes = 255 + 4;

/* The two ends of a query, as it left this host: IPv4 addresses as
 * IPv4-mapped IPv6 addresses, ports in host order. */
struct dns_flow {
    uint8_t client[16];
    uint8_t server[16];
    uint16_t client_port;
    uint16_t server_port;
};

enum class dns_match {
    answered,    /* the answer to a waiting query, which it takes */
    unsolicited, /* no query waits on these addresses and ports */
    mismatched,  /* queries wait there, but none with this id and question */
};

/* Remembers a query; QUESTION is its question section as it was sent. */
void dns_query_sent(const dns_flow &flow, uint16_t id, const uint8_t *question, size_t len, int64_t now_ms);

/* Matches an answer arriving on FLOW (given as the query's flow) with id
 * and question section QUESTION against the waiting queries; the question
 * compares without ASCII case. */
dns_match dns_query_answered(const dns_flow &flow, uint16_t id, const uint8_t *question, size_t len,
                             int64_t now_ms);

/* Queries still waiting (for tests and bounds), and forgetting them all. */
size_t dns_queries_waiting(int64_t now_ms);
void dns_queries_forget();

#endif
