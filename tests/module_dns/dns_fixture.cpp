/*
 * dns_fixture.cpp - the shared fixture of the resolver and router tests: a
 * throw-away installation with its own resolver cache file, every log line
 * captured, the resolver started afresh and every replaceable call put back
 * afterwards.
 */
#include "tests/module_dns/dns_fixture.h"

#include "platform/win32.h"

#include <mutex>

#include "agent/tavbase/tavbase_test.h"
#include "platform/win32_test.h"

namespace {

/* The log sink may be called from any thread; the tests read after the fact. */
std::mutex g_log_mutex;

void capture_line(int level, const char * /*file*/, int /*line*/, const char *text, void *context)
{
    auto *lines = static_cast<std::vector<LogLine> *>(context);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    lines->push_back({level, text});
}

} // namespace

void DnsFixture::SetUp()
{
    tavbase_test_set_log_level(LOG_DEBUG);
    tavbase_test_set_log_sink(capture_line, &lines_);
    g_dns_room = 1;
    g_dns_latest_clear = 0;
    ASSERT_EQ(init_dns_query(), 0);
    real_get_cache_ = g_dns_get_cache_table;
    real_api_free_ = g_dns_api_free;
    real_client_ = g_dns_client;
    real_sinks_ = g_router_sinks;
}

void DnsFixture::TearDown()
{
    g_dns_get_cache_table = real_get_cache_;
    g_dns_api_free = real_api_free_;
    g_dns_client = real_client_;
    g_router_sinks = real_sinks_;
    release_dns_tables();
    g_dns_room = 1;
    g_dns_latest_clear = 0;
    win32_test_clear_time32();
    tavbase_test_set_log_sink(nullptr, nullptr);
    tavbase_test_set_log_level(-1);
}

void DnsFixture::write_cache(const std::string &text)
{
    home_.write("var/cache/dns_cache.txt", text);
}

std::vector<LogLine> DnsFixture::lines()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return lines_;
}

int DnsFixture::count_lines(int level, const std::string &text)
{
    int n = 0;
    for (const LogLine &line : lines())
        if (line.level == level && line.text == text)
            ++n;
    return n;
}

void DnsFixture::clear_lines()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    lines_.clear();
}

uint32_t ip(const char *dotted) { return inet_addr(dotted); }

std::string u32(uint32_t value) { return std::to_string(value); }

const char *stored_name(uint32_t address)
{
    void *value = nullptr;
    if (xhash_search(g_dns_table, &address, sizeof(address), &value) != 0)
        return nullptr;
    return static_cast<const char *>(value);
}

bool miss_count(uint32_t address, int32_t *count)
{
    void *value = nullptr;
    if (xhash_search(g_internal_ip, &address, sizeof(address), &value) != 0)
        return false;
    *count = (int32_t)(intptr_t)value;
    return true;
}

LPCWSTR wide(const std::u16string &text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }
