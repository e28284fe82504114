/*
 * resolver_test.cpp - the address-to-name table: what a refresh from the
 * resolver cache stores, how names are converted, the 512-entry rule with
 * its clear window, and the miss counts of unresolved addresses.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "platform/win32_test.h"
#include "tests/module_dns/dns_fixture.h"

namespace {

using Resolver = DnsFixture;

/* ---- refresh through the DNS client stand-in --------------------------- */

TEST_F(Resolver, NameWithTwoARecordsIsStoredUnderBothAddresses)
{
    write_cache("multi.example A 198.51.100.1\n"
                "multi.example A 198.51.100.2\n");
    ASSERT_EQ(refresh_dns_table(), 0);
    ASSERT_STREQ(stored_name(ip("198.51.100.1")), "multi.example");
    ASSERT_STREQ(stored_name(ip("198.51.100.2")), "multi.example");
    EXPECT_EQ(xhash_count(g_dns_table), 2u);
    EXPECT_EQ(count_lines(LOG_DEBUG, "multi.example IP: 198.51.100.2"), 1);
}

// A type 5 record counts as unsupported, not as a failure: it is logged at debug level, the
// refresh still returns 0 and the table stays empty.
TEST_F(Resolver, CnameOnlyNameStoresNothing)
{
    write_cache("alias.example CNAME elsewhere.example\n");
    ASSERT_EQ(refresh_dns_table(), 0);
    EXPECT_EQ(xhash_count(g_dns_table), 0u);
    EXPECT_EQ(count_lines(LOG_DEBUG, "Dns: alias.example, Type: 5"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "5 not support"), 1);
}

// Both names fall on the same key, so the second store replaces the first and the count stays at
// 1.
TEST_F(Resolver, LaterNameForOneAddressWins)
{
    write_cache("first.example A 198.51.100.9\n"
                "second.example A 198.51.100.9\n");
    ASSERT_EQ(refresh_dns_table(), 0);
    EXPECT_STREQ(stored_name(ip("198.51.100.9")), "second.example");
    EXPECT_EQ(xhash_count(g_dns_table), 1u);
}

// Names pass through the wide-character calls as UTF-16 and must come back as the same UTF-8
// bytes. The three names cover sequences of two, three and four bytes; the last one also needs two
// UTF-16 units for one character.
TEST_F(Resolver, NonAsciiNamesConvertToUtf8)
{
    const char *names[] = {"b\xc3\xbc" "cher.example",         /* U+00FC */
                           "\xe2\x82\xac" "uro.example",           /* U+20AC */
                           "\xf0\x9f\x98\x80" ".example"};          /* U+1F600, a surrogate pair */
    std::string cache;
    for (int i = 0; i < 3; ++i)
        cache += std::string(names[i]) + " A 198.51.100." + std::to_string(30 + i) + "\n";
    write_cache(cache);
    ASSERT_EQ(refresh_dns_table(), 0);
    for (int i = 0; i < 3; ++i) {
        std::string addr = "198.51.100." + std::to_string(30 + i);
        EXPECT_STREQ(stored_name(ip(addr.c_str())), names[i]) << addr;
    }
    /* The log's %S shows the same text. */
    EXPECT_EQ(count_lines(LOG_DEBUG, std::string(names[0]) + " IP: 198.51.100.30"), 1);
}

// Here the query is called directly, without a refresh. The number at the end of the warning is
// the record type asked for, 1 for A. The second query shows that a failed one does not hinder
// those that follow.
TEST_F(Resolver, QueryOfAMissingNameFails)
{
    write_cache("known.example A 198.51.100.3\n");
    EXPECT_EQ(query_dns_name(wide(u"unknown.example"), DNS_TYPE_A), -1);
    EXPECT_EQ(count_lines(LOG_WARNING, "can not query unknown.example 1"), 1);
    EXPECT_EQ(xhash_count(g_dns_table), 0u);
    EXPECT_EQ(query_dns_name(wide(u"known.example"), DNS_TYPE_A), 0);
    EXPECT_STREQ(stored_name(ip("198.51.100.3")), "known.example");
}

/* ---- conversion, through a fake client that answers every query ------- */

/* One A record for whatever name is asked. */
DNS_RECORDW g_fake_record;
// Counts the releases of query answers, to show that each answer is given back once even when its
// name is not stored.
int g_fake_frees = 0;

// The answer is the same for every name, so the cases that use it differ only in how the name
// converts. A query with other options gets an error, which then shows up as a result other than
// 0.
DNS_STATUS answer_one_a(LPCWSTR, WORD, DWORD options, void *, DNS_RECORDW **out, void *)
{
    if (options != DNS_QUERY_OPTIONS)
        return DNS_ERROR_RCODE_NAME_ERROR; /* only cache-only queries are answered */
    // Zeroing also makes pNext null, which ends the answer after this single record.
    memset(&g_fake_record, 0, sizeof(g_fake_record));
    g_fake_record.wType = DNS_TYPE_A;
    g_fake_record.Data.A.IpAddress = ip("198.51.100.50");
    *out = &g_fake_record;
    return 0;
}

// The record is a static object, so there is no memory to give back and counting is enough.
void count_free(void *, DNS_FREE_TYPE) { ++g_fake_frees; }

// A name that does not convert is no query failure: all three cases return 0 and release the
// answer once, and only the store is skipped.
TEST_F(Resolver, NameIsStoredOnlyWhenItConvertsToNonEmptyText)
{
    std::u16string too_long(200, u'\u00e9'); /* 400 bytes of UTF-8: no room in 256 */
    struct Case {
        const char *what;
        std::u16string name;
        const char *stored;
    } cases[] = {
        {"plain", u"plain.example", "plain.example"},
        {"empty", u"", nullptr},
        {"does not fit", too_long, nullptr},
    };
    g_dns_client = {answer_one_a, count_free};
    for (const Case &c : cases) {
        // All cases use 198.51.100.50. Without this, the entry of the plain case would still be
        // there when the later cases expect an empty table.
        xhash_clear(g_dns_table);
        g_fake_frees = 0;
        EXPECT_EQ(query_dns_name(wide(c.name), DNS_TYPE_A), 0) << c.what;
        EXPECT_EQ(g_fake_frees, 1) << c.what;
        if (c.stored)
            EXPECT_STREQ(stored_name(ip("198.51.100.50")), c.stored) << c.what;
        else
            EXPECT_EQ(xhash_count(g_dns_table), 0u) << c.what;
    }
}

/* ---- the walk of the cache list, through a fake DNSAPI ----------------- */

struct FakeCache {
    // In list order, as linked by add(). The fixture owns the entries and deletes them after the
    // test; the fake release only counts.
    std::vector<DNS_CACHE_ENTRY *> entries;
    // Held by pointer because each pszName points into a string's buffer. A short string keeps its
    // characters inside the object, so strings held by value would move when the vector grows and
    // leave those pointers dangling.
    std::vector<std::u16string *> names;
    int freed_entries = 0;
    int freed_names = 0;
    bool fail = false;
};
// The replaced calls are plain functions without a context argument, so they reach the running
// test's cache through this pointer. It is set only between SetUp and TearDown.
FakeCache *g_fake_cache = nullptr;

// An empty cache is a success with a null head, which is different from the failure case, where
// *first is not written.
BOOL fake_get_cache(DNS_CACHE_ENTRY **first)
{
    if (g_fake_cache->fail)
        return FALSE;
    *first = g_fake_cache->entries.empty() ? nullptr : g_fake_cache->entries.front();
    return TRUE;
}

// Entries and names come back through the same call, so the pointer is looked up in both lists.
// Null matches neither, so releasing the missing name of a nameless entry fails the test. The
// memory stays valid until TearDown, which keeps the comparison sound.
void fake_api_free(void *data)
{
    for (DNS_CACHE_ENTRY *entry : g_fake_cache->entries)
        if (data == entry) {
            ++g_fake_cache->freed_entries;
            entry->pNext = nullptr; /* an entry used after its release would end the walk early */
            return;
        }
    for (std::u16string *name : g_fake_cache->names)
        if (data == name->data()) {
            ++g_fake_cache->freed_names;
            return;
        }
    ADD_FAILURE() << "DnsApiFree of a pointer the cache never handed out";
}

class ResolverWalk : public DnsFixture {
protected:
    void SetUp() override
    {
        DnsFixture::SetUp();
        g_fake_cache = &cache_;
        g_dns_get_cache_table = fake_get_cache;
        g_dns_api_free = fake_api_free;
    }
    // The base class goes first because it puts the real calls back. After that no call can reach
    // the fakes while their entries are being deleted.
    void TearDown() override
    {
        DnsFixture::TearDown();
        for (DNS_CACHE_ENTRY *entry : cache_.entries)
            delete entry;
        for (std::u16string *name : cache_.names)
            delete name;
        g_fake_cache = nullptr;
    }
    // The walk takes wDataLength and wExtraType as two further record types, so the helper fills
    // them with types; zero means none. A null name leaves pszName null.
    void add(const char16_t *name, WORD type, WORD further1, WORD further2)
    {
        auto *entry = new DNS_CACHE_ENTRY{};
        if (name) {
            cache_.names.push_back(new std::u16string(name));
            entry->pszName = reinterpret_cast<PWSTR>(cache_.names.back()->data());
        }
        entry->wType = type;
        entry->wDataLength = further1;
        entry->wExtraType = further2;
        if (!cache_.entries.empty())
            cache_.entries.back()->pNext = entry;
        cache_.entries.push_back(entry);
    }
    FakeCache cache_;
};

TEST_F(ResolverWalk, EveryNonZeroTypeFieldIsQueriedAndEverythingIsReleased)
{
    // The file answers the queries, while the fake list below decides which names and types are
    // asked.
    write_cache("one.example A 198.51.100.61\n"
                "one.example CNAME two.example\n"
                "two.example A 198.51.100.62\n");
    add(u"one.example", DNS_TYPE_AAAA, DNS_TYPE_A, DNS_TYPE_CNAME);
    add(nullptr, DNS_TYPE_A, 0, 0); /* no name: nothing to ask */
    add(u"two.example", 0, 0, DNS_TYPE_A);
    ASSERT_EQ(refresh_dns_table(), 0);

    EXPECT_EQ(count_lines(LOG_WARNING, "can not query one.example 28"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "Dns: one.example, Type: 1"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "Dns: one.example, Type: 5"), 1);
    EXPECT_STREQ(stored_name(ip("198.51.100.61")), "one.example");
    EXPECT_STREQ(stored_name(ip("198.51.100.62")), "two.example");
    EXPECT_EQ(cache_.freed_entries, 3);
    EXPECT_EQ(cache_.freed_names, 2);
}

TEST_F(ResolverWalk, CacheThatCannotBeListedFails)
{
    cache_.fail = true;
    EXPECT_EQ(refresh_dns_table(), -1);
    EXPECT_EQ(count_lines(LOG_WARNING, "DnsGetCacheDataTable failed"), 1);
}

/* ---- the 512-entry rule ------------------------------------------------ */

uint32_t nth_address(uint32_t n) { return htonl(0x0a000000u + n); } /* 10.0.0.0 + n */

void fill_table(uint32_t count)
{
    for (uint32_t n = 1; n <= count; ++n)
        store_dns_name(nth_address(n), "fill.example");
}

// The limit is noticed by the store that finds 512 entries already present. That name still goes
// in, but g_dns_room drops to 0 and the warning is logged once; filling up to exactly 512 does
// neither.
TEST_F(Resolver, The513thAddressIsStoredAndTakesTheRoom)
{
    fill_table(512);
    EXPECT_EQ(g_dns_room, 1);
    EXPECT_EQ(count_lines(LOG_WARNING, "dns table reach max size: 512"), 0);
    store_dns_name(nth_address(513), "last.example");
    EXPECT_EQ(xhash_count(g_dns_table), 513u);
    EXPECT_STREQ(stored_name(nth_address(513)), "last.example");
    EXPECT_EQ(g_dns_room, 0);
    EXPECT_EQ(count_lines(LOG_WARNING, "dns table reach max size: 512"), 1);
}

// The address is already a key, so the full table does not grow and g_dns_room keeps its 1.
TEST_F(Resolver, ReplacingANameIsNoNewEntry)
{
    fill_table(512);
    store_dns_name(nth_address(512), "renamed.example");
    EXPECT_EQ(g_dns_room, 1);
    EXPECT_STREQ(stored_name(nth_address(512)), "renamed.example");
}

// No earlier clear holds this store back. The 513 old entries go, the new name becomes the only
// one, g_dns_room returns to 1, and the recorded time starts the window for the next clear.
TEST_F(Resolver, FirstOverflowSinceLoadClearsAtOnce)
{
    const int32_t now = 1700000000;
    win32_test_set_time32(now);
    fill_table(513);
    ASSERT_EQ(g_dns_room, 0);
    store_dns_name(ip("198.51.100.70"), "after.example");
    EXPECT_EQ(xhash_count(g_dns_table), 1u);
    EXPECT_STREQ(stored_name(ip("198.51.100.70")), "after.example");
    EXPECT_EQ(g_dns_latest_clear, now);
    EXPECT_EQ(g_dns_room, 1);
}

/* With no room left, a store clears only when the latest clear lies more
 * than 60 seconds in the past, or in the future. */
TEST_F(Resolver, ClearWindow)
{
    // A gap of exactly 60 seconds still waits and 61 clears. A gap of -1 means the clock was set
    // back; clearing then keeps the table from being stuck until the clock catches up.
    const int32_t cleared = 1700000000;
    struct Case {
        int32_t now;
        bool clears;
    } cases[] = {
        {cleared + 30, false}, {cleared + 60, false}, {cleared, false},
        {cleared + 61, true},  {cleared - 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now - cleared);
        xhash_clear(g_dns_table);
        // An earlier case may have left this at 0, and then the filling stores would themselves be
        // refused or clear the table. Setting it to 0 after the fill imitates a full table with
        // just three entries.
        g_dns_room = 1;
        fill_table(3);
        g_dns_room = 0;
        g_dns_latest_clear = cleared;
        win32_test_set_time32(c.now);
        clear_lines();
        store_dns_name(ip("198.51.100.80"), "window.example");
        if (c.clears) {
            EXPECT_EQ(xhash_count(g_dns_table), 1u);
            EXPECT_STREQ(stored_name(ip("198.51.100.80")), "window.example");
            EXPECT_EQ(g_dns_latest_clear, c.now);
            EXPECT_EQ(g_dns_room, 1);
        } else {
            // A refused store loses the new name and leaves the entries, the clear time and
            // g_dns_room as they were.
            EXPECT_EQ(xhash_count(g_dns_table), 3u);
            EXPECT_EQ(stored_name(ip("198.51.100.80")), nullptr);
            EXPECT_EQ(g_dns_latest_clear, cleared);
            EXPECT_EQ(g_dns_room, 0);
            EXPECT_EQ(count_lines(LOG_WARNING, "last clear time is " + std::to_string(cleared) +
                                                   ", interval is 60, cur time is " +
                                                   std::to_string(c.now)),
                      1);
        }
    }
}

/* ---- miss counts ------------------------------------------------------- */

TEST_F(Resolver, MissCountStartsAtZeroAndGrowsByOne)
{
    // The first call only creates the entry with 0, so the count is one less than the number of
    // misses. Later calls log the value before adding to it: three calls log 0 and 1 and leave 2.
    const uint32_t addr = ip("203.0.113.20");
    count_internal_ip(addr);
    int32_t count = -1;
    ASSERT_TRUE(miss_count(addr, &count));
    EXPECT_EQ(count, 0);
    count_internal_ip(addr);
    count_internal_ip(addr);
    ASSERT_TRUE(miss_count(addr, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(count_lines(LOG_DEBUG, "find node, times: 0"), 1);
    EXPECT_EQ(count_lines(LOG_DEBUG, "find node, times: 1"), 1);
}

// The 1025th address finds 1024 entries and is still accepted; the 1026th finds 1025 and is turned
// away with a warning. Unlike the name table, this one is not cleared to make room.
TEST_F(Resolver, MissTableHoldsAtMost1025Addresses)
{
    for (uint32_t n = 1; n <= 1025; ++n)
        count_internal_ip(nth_address(n));
    EXPECT_EQ(xhash_count(g_internal_ip), 1025u);
    EXPECT_EQ(count_lines(LOG_WARNING, "internal ip reach max size: 1024"), 0);

    int32_t count = -1;
    count_internal_ip(nth_address(1026));
    EXPECT_FALSE(miss_count(nth_address(1026), &count));
    EXPECT_EQ(count_lines(LOG_WARNING, "internal ip reach max size: 1024"), 1);

    // A full table still counts addresses it already holds: this one goes from 0 to 1 without a
    // new entry.
    count_internal_ip(nth_address(7));
    ASSERT_TRUE(miss_count(nth_address(7), &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(xhash_count(g_internal_ip), 1025u);
}

// Both globals become null on release, and a second release must accept that state.
TEST_F(Resolver, ReleaseForgetsBothTables)
{
    store_dns_name(ip("198.51.100.90"), "gone.example");
    release_dns_tables();
    EXPECT_EQ(g_dns_table, nullptr);
    EXPECT_EQ(g_internal_ip, nullptr);
    release_dns_tables(); /* nothing left to release */
}

} // namespace
