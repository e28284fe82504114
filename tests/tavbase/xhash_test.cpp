/*
 * Hash tables: value ownership, walks that delete, and growth.
 */
#include "agent/tavbase/tavbase.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>

namespace {

/* Values freed by the table's destructor, counted; reset per test. */
int g_freed = 0;
// Given to xhash_create as the destructor, so g_freed tells how many values the table has let go
// of. It calls free(), so each value stored in such a table must come from malloc.
void count_free(void *value)
{
    g_freed++;
    free(value);
}

// The caller gets ownership and passes it on to the table by inserting the pointer.
int *make_value(int v)
{
    int *p = static_cast<int *>(malloc(sizeof *p));
    *p = v;
    return p;
}

// Gives each test an empty table that owns its values. The counter is reset before the table is
// created, and TearDown destroys the table after the test's own checks, so those last frees are
// not counted in them.
struct XhashTest : ::testing::Test {
    xhash *t = nullptr;
    void SetUp() override
    {
        g_freed = 0;
        t = xhash_create(count_free, 0);
        ASSERT_NE(nullptr, t);
    }
    void TearDown() override { xhash_destroy(t); }
    // Callers pass temporary strings and look the key up later through another one, so the table
    // must keep its own copy of the key bytes.
    void put(const std::string &k, int v) { ASSERT_EQ(0, xhash_insert(t, k.data(), (uint32_t)k.size(), make_value(v))); }
    // Returns -1 for a missing key, so the tests store only values from 0 up.
    int get(const std::string &k)
    {
        void *v = nullptr;
        if (xhash_search(t, k.data(), (uint32_t)k.size(), &v) != 0)
            return -1;
        return *static_cast<int *>(v);
    }
};

TEST_F(XhashTest, InsertReplaceDeleteClearOwnTheValues)
{
    put("alpha", 1);
    put("beta", 2);
    EXPECT_EQ(2u, xhash_count(t));
    EXPECT_EQ(1, get("alpha"));

    put("alpha", 10); /* replace frees the old record */
    EXPECT_EQ(1, g_freed);
    EXPECT_EQ(10, get("alpha"));
    EXPECT_EQ(2u, xhash_count(t));

    /* Storing the record that is already there must not free it. */
    void *same = nullptr;
    ASSERT_EQ(0, xhash_search(t, "beta", 4, &same));
    ASSERT_EQ(0, xhash_insert(t, "beta", 4, same));
    EXPECT_EQ(1, g_freed);
    EXPECT_EQ(2, get("beta"));

    EXPECT_EQ(0, xhash_delete(t, "beta", 4));
    EXPECT_EQ(2, g_freed);
    // A second delete finds nothing and fails.
    EXPECT_NE(0, xhash_delete(t, "beta", 4));
    EXPECT_NE(0, xhash_search(t, "beta", 4, &same));
    EXPECT_EQ(1u, xhash_count(t));

    put("gamma", 3);
    xhash_clear(t);
    // Four frees in all: the replaced alpha, the deleted beta, then alpha and gamma in the clear.
    EXPECT_EQ(4, g_freed);
    EXPECT_EQ(0u, xhash_count(t));
    put("delta", 4); /* still usable after clear; destroy in TearDown frees it */
}

TEST(Xhash, PlainNumbersAndBinaryKeys)
{
    // Without a destructor the table leaves its values alone, so plain numbers can be stored in
    // place of pointers.
    xhash *t = xhash_create(nullptr, 0);
    ASSERT_NE(nullptr, t);
    // The two keys differ only after a zero byte. Comparing them as C strings would make both
    // equal to "a", so the given length has to decide.
    const char k1[] = {'a', '\0', 'b'}, k2[] = {'a', '\0', 'c'};
    ASSERT_EQ(0, xhash_insert(t, k1, 3, (void *)(uintptr_t)1));
    ASSERT_EQ(0, xhash_insert(t, k2, 3, (void *)(uintptr_t)2));
    ASSERT_EQ(0, xhash_insert(t, "a", 1, (void *)(uintptr_t)3)); /* a prefix is another key */
    ASSERT_EQ(0, xhash_insert(t, "", 0, (void *)(uintptr_t)4));
    void *v = nullptr;
    ASSERT_EQ(0, xhash_search(t, k2, 3, &v));
    EXPECT_EQ(2u, (uintptr_t)v);
    ASSERT_EQ(0, xhash_search(t, "a", 1, &v));
    EXPECT_EQ(3u, (uintptr_t)v);
    ASSERT_EQ(0, xhash_search(t, "", 0, &v));
    EXPECT_EQ(4u, (uintptr_t)v);
    EXPECT_EQ(4u, xhash_count(t));
    xhash_destroy(t);
    EXPECT_NE(0, xhash_insert(nullptr, "a", 1, nullptr));
    EXPECT_EQ(0u, xhash_count(nullptr));
}

/* The walk's context: the table, how often each key was seen, and which
 * keys the callback deletes. */
struct walk_state {
    xhash *t;
    std::map<std::string, int> seen;
    bool (*should_delete)(const std::string &key);
};

int record_and_maybe_delete(const void *key, uint32_t len, void *value, void *context)
{
    auto *w = static_cast<walk_state *>(context);
    std::string k(static_cast<const char *>(key), len);
    // The value is read before the delete below, which frees it; k is a copy and outlives the
    // entry.
    EXPECT_EQ(std::stoi(k), *static_cast<int *>(value));
    w->seen[k]++;
    if (w->should_delete(k)) {
        EXPECT_EQ(0, xhash_delete(w->t, key, len));
    }
    // Zero lets the walk go on; any deletion has already been done by then.
    return 0;
}

TEST_F(XhashTest, WalkMayDeleteTheVisitedEntry)
{
    struct {
        const char *name;
        bool (*should_delete)(const std::string &);
        // Entries expected to remain of the 2000: deleting the even keys 0, 2, ... 1998 removes
        // 1000 and leaves 1000.
        unsigned left;
    } cases[] = {
        {"every entry", [](const std::string &) { return true; }, 0},
        {"even keys", [](const std::string &k) { return std::stoi(k) % 2 == 0; }, 1000},
        {"none", [](const std::string &) { return false; }, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing frees what the previous case left, for example 1000 values after "even keys",
        // so the counter is reset only afterwards.
        xhash_clear(t);
        g_freed = 0;
        for (int i = 0; i < 2000; i++)
            put(std::to_string(i), i);
        walk_state w{t, {}, c.should_delete};
        EXPECT_EQ(0, xhash_walk(t, &w, record_and_maybe_delete));
        // 2000 different keys, each seen once, show that deleting during the walk neither skips an
        // entry nor visits one twice.
        EXPECT_EQ(2000u, w.seen.size());
        for (const auto &[k, n] : w.seen)
            EXPECT_EQ(1, n) << k;
        EXPECT_EQ(c.left, xhash_count(t));
        EXPECT_EQ((int)(2000 - c.left), g_freed);
        for (int i = 0; i < 2000; i++)
            EXPECT_EQ(c.should_delete(std::to_string(i)) ? -1 : i, get(std::to_string(i)));
    }
}

TEST_F(XhashTest, WalkStopsWhenTheCallbackSaysSo)
{
    for (int i = 0; i < 10; i++)
        put(std::to_string(i), i);
    int calls = 0;
    // The lambda captures nothing, so that it converts to the plain callback pointer; the counter
    // travels through the context. Its third call returns 1, which ends the walk with seven
    // entries unvisited.
    EXPECT_NE(0, xhash_walk(t, &calls, [](const void *, uint32_t, void *, void *c) {
                  return ++*static_cast<int *>(c) == 3 ? 1 : 0;
              }));
    EXPECT_EQ(3, calls);
}

TEST_F(XhashTest, GrowsPastManyThousandKeys)
{
    // The table is created with size argument 0, and all keys must still be found after it has
    // grown.
    const int n = 50000;
    for (int i = 0; i < n; i++)
        put("key-" + std::to_string(i), i);
    EXPECT_EQ((unsigned)n, xhash_count(t));
    for (int i = 0; i < n; i++)
        ASSERT_EQ(i, get("key-" + std::to_string(i)));
    EXPECT_EQ(-1, get("key-" + std::to_string(n)));
}

} // namespace
