/*
 * dns_fixture.h - the fixture and helpers shared by the resolver and router
 * tests.
 */
#ifndef CLT_TEST_DNS_FIXTURE_H
#define CLT_TEST_DNS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/dns_query_test.h"
#include "tests/support/test_home.h"

struct LogLine {
    int level;
    std::string text;
};

/* A fresh installation and a started resolver; every replaceable call of
 * dns_query.h and the resolver's process-wide state are put back after each
 * test. */
class DnsFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Replaces the resolver cache file of the installation. */
    void write_cache(const std::string &text);

    std::vector<LogLine> lines();
    int count_lines(int level, const std::string &text);
    void clear_lines();

    TestHome home_;

private:
    std::vector<LogLine> lines_;
    DnsGetCacheDataTable_fn real_get_cache_ = nullptr;
    DnsApiFree_fn real_api_free_ = nullptr;
    dns_client_calls real_client_ = {};
    router_sinks real_sinks_ = {};
};

/* inet_addr of a dotted text: network byte order. */
uint32_t ip(const char *dotted);
/* The decimal text of an address as the log prints it. */
std::string u32(uint32_t value);
/* The name g_dns_table holds for the address, or null. */
const char *stored_name(uint32_t address);
/* The miss count g_internal_ip holds for the address; false when absent. */
bool miss_count(uint32_t address, int32_t *count);
LPCWSTR wide(const std::u16string &text);

#endif
