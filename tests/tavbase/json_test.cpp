/*
 * cJSON trees in caller buffers: every byte of a tree, its keys and its
 * printed text stays inside its own buffer.
 */
#include "agent/tavbase/tavbase.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>

namespace {

bool inside(const void *p, const void *buffer, size_t size)
{
    const char *c = static_cast<const char *>(p), *b = static_cast<const char *>(buffer);
    return c >= b && c < b + size;
}

/* Every item, key and text of the tree lies in the buffer and names it. */
void expect_all_inside(const cJSON *item, const void *buffer, size_t size, cjson_buf *buf)
{
    for (; item; item = item->next) {
        EXPECT_TRUE(inside(item, buffer, size));
        EXPECT_EQ(buf, cJSON_Buffer(item));
        if (item->string) {
            EXPECT_TRUE(inside(item->string, buffer, size)) << item->string;
        }
        if (item->valuestring) {
            EXPECT_TRUE(inside(item->valuestring, buffer, size)) << item->valuestring;
        }
        expect_all_inside(item->child, buffer, size, buf);
    }
}

alignas(16) char g_big[8192];
alignas(16) char g_other[8192];

TEST(Json, BuildsAndPrintsInsideItsBuffer)
{
    cJSON *root = cJSON_CreateObject2(g_big, sizeof g_big);
    ASSERT_NE(nullptr, root);
    cjson_buf *buf = cJSON_Buffer(root);
    ASSERT_NE(nullptr, buf);
    cJSON_AddItemToObject2(root, "zeta", cJSON_CreateString2("first", buf));
    cJSON_AddItemToObject2(root, "alpha", cJSON_CreateNumber2(42, buf));
    cJSON *list = cJSON_CreateArray2(g_other, sizeof g_other); /* a second root elsewhere */
    ASSERT_NE(nullptr, list);
    cJSON_AddItemToArray2(list, cJSON_CreateString2("x\"y", cJSON_Buffer(list)));
    cJSON_AddItemToArray2(list, nullptr);
    char *text = cJSON_PrintUnformatted2(list);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("[\"x\\\"y\"]", text);
    EXPECT_TRUE(inside(text, g_other, sizeof g_other));

    cJSON_AddItemToObject2(root, "nothing", nullptr);
    char *out = cJSON_PrintUnformatted2(root);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("{\"zeta\":\"first\",\"alpha\":42}", out); /* insertion order */
    EXPECT_TRUE(inside(out, g_big, sizeof g_big));
    expect_all_inside(root, g_big, sizeof g_big, buf);
    expect_all_inside(list, g_other, sizeof g_other, cJSON_Buffer(list));

    /* Printing twice gives two texts, the first one intact. */
    char *again = cJSON_PrintUnformatted2(root);
    ASSERT_NE(nullptr, again);
    EXPECT_NE(out, again);
    EXPECT_STREQ(out, again);
}

TEST(Json, FullBufferYieldsNullAndNullIsIgnored)
{
    alignas(16) static char small[512];
    cJSON *root = cJSON_CreateObject2(small, sizeof small);
    ASSERT_NE(nullptr, root);
    cjson_buf *buf = cJSON_Buffer(root);
    int added = 0;
    for (int i = 0; i < 100; i++) {
        cJSON *s = cJSON_CreateString2("some text of a report", buf);
        if (!s)
            break;
        cJSON_AddItemToObject2(root, ("k" + std::to_string(i)).c_str(), s);
        added++;
    }
    ASSERT_GT(added, 0);
    ASSERT_LT(added, 100);
    EXPECT_EQ(nullptr, cJSON_CreateNumber2(1, buf));
    cJSON_AddItemToObject2(root, "late", cJSON_CreateNumber2(1, buf));
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(root, "late"));
    /* Items added so far are intact; the last string may have lost its key. */
    EXPECT_GE(cJSON_GetArraySize(root), added - 1);
    expect_all_inside(root, small, sizeof small, buf);
    /* No room left for the text either. */
    EXPECT_EQ(nullptr, cJSON_PrintUnformatted2(root));

    /* A key that does not fit leaves its member out; the tree stays sound. */
    alignas(16) static char roomy[2048];
    cJSON *obj = cJSON_CreateObject2(roomy, sizeof roomy);
    ASSERT_NE(nullptr, obj);
    cJSON_AddItemToObject2(obj, std::string(4096, 'k').c_str(), cJSON_CreateNumber2(1, cJSON_Buffer(obj)));
    cJSON_AddItemToObject2(obj, "fits", cJSON_CreateNumber2(2, cJSON_Buffer(obj)));
    char *text = cJSON_PrintUnformatted2(obj);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("{\"fits\":2}", text);

    EXPECT_EQ(nullptr, cJSON_CreateObject2(small, 8)); /* too small for the buffer's own header */
    EXPECT_EQ(nullptr, cJSON_CreateObject2(nullptr, 100));
    EXPECT_EQ(nullptr, cJSON_CreateString2("x", nullptr));
}

TEST(Json, CreatingTheRootAfreshResetsTheBuffer)
{
    alignas(16) static char buffer[1024];
    int rounds_added[3] = {0, 0, 0};
    for (int round = 0; round < 3; round++) {
        cJSON *root = cJSON_CreateArray2(buffer, sizeof buffer);
        ASSERT_NE(nullptr, root);
        while (cJSON *n = cJSON_CreateNumber2(rounds_added[round], cJSON_Buffer(root))) {
            cJSON_AddItemToArray2(root, n);
            rounds_added[round]++;
        }
    }
    EXPECT_GT(rounds_added[0], 3);
    EXPECT_EQ(rounds_added[0], rounds_added[1]);
    EXPECT_EQ(rounds_added[0], rounds_added[2]);
}

TEST(Json, AnUnalignedBufferIsAligned)
{
    alignas(16) static char buffer[1024 + 1];
    cJSON *root = cJSON_CreateObject2(buffer + 1, sizeof buffer - 1);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(root) % alignof(max_align_t));
    cJSON_AddItemToObject2(root, "a", cJSON_CreateNumber2(1, cJSON_Buffer(root)));
    char *out = cJSON_PrintUnformatted2(root);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("{\"a\":1}", out);
}

/* A report: the body printed in its own buffer, then carried as a string in
 * an envelope built, in turn, in another. */
TEST(Json, BodyPrintedThenCarriedInTheEnvelope)
{
    alignas(16) static char body_buf[2048];
    alignas(16) static char env_buf[4096];
    cJSON *env = cJSON_CreateObject2(env_buf, sizeof env_buf);
    ASSERT_NE(nullptr, env);
    cJSON_AddItemToObject2(env, "kind", cJSON_CreateNumber2(3, cJSON_Buffer(env)));

    /* The body is built while the envelope is half made. */
    cJSON *body = cJSON_CreateObject2(body_buf, sizeof body_buf);
    ASSERT_NE(nullptr, body);
    cJSON *procs = cJSON_CreateArray2(g_other, sizeof g_other); /* a nested tree of a third buffer */
    cJSON_AddItemToArray2(procs, cJSON_CreateString2("/usr/bin/curl", cJSON_Buffer(procs)));
    cJSON_AddItemToObject2(body, "dport", cJSON_CreateNumber2(443, cJSON_Buffer(body)));
    cJSON_AddItemToObject2(body, "procs", procs);
    char *body_text = cJSON_PrintUnformatted2(body);
    ASSERT_NE(nullptr, body_text);
    EXPECT_TRUE(inside(body_text, body_buf, sizeof body_buf));
    EXPECT_STREQ("{\"dport\":443,\"procs\":[\"/usr/bin/curl\"]}", body_text);

    cJSON_AddItemToObject2(env, "body", cJSON_CreateString2(body_text, cJSON_Buffer(env)));
    char *env_text = cJSON_PrintUnformatted2(env);
    ASSERT_NE(nullptr, env_text);
    EXPECT_TRUE(inside(env_text, env_buf, sizeof env_buf));
    EXPECT_STREQ("{\"kind\":3,\"body\":\"{\\\"dport\\\":443,\\\"procs\\\":[\\\"/usr/bin/curl\\\"]}\"}", env_text);
    expect_all_inside(env, env_buf, sizeof env_buf, cJSON_Buffer(env));
    /* The body's own members stayed in its buffer; only the nested array's
     * items live in theirs. */
    EXPECT_TRUE(inside(cJSON_GetObjectItem(body, "procs")->string, body_buf, sizeof body_buf));
    expect_all_inside(procs->child, g_other, sizeof g_other, cJSON_Buffer(procs));
}

TEST(Json, NumbersPrintAsPlainDigits)
{
    struct {
        double value;
        const char *expected;
    } cases[] = {
        {1766412000123.0, "[1766412000123]"},
        {0, "[0]"},
        {-1, "[-1]"},
        {4294967295.0, "[4294967295]"},
        {1.5, "[1.5]"},
    };
    for (const auto &c : cases) {
        cJSON *a = cJSON_CreateArray2(g_big, sizeof g_big);
        cJSON_AddItemToArray2(a, cJSON_CreateNumber2(c.value, cJSON_Buffer(a)));
        char *out = cJSON_PrintUnformatted2(a);
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.expected, out);
    }
    /* 2^64-1 cannot be held exactly by a double: it prints as a large
     * positive number that reads back as the same double. */
    cJSON *a = cJSON_CreateArray2(g_big, sizeof g_big);
    cJSON_AddItemToArray2(a, cJSON_CreateNumber2((double)UINT64_MAX, cJSON_Buffer(a)));
    char *out = cJSON_PrintUnformatted2(a);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ('[', out[0]);
    EXPECT_NE('-', out[1]);
    EXPECT_EQ((double)UINT64_MAX, strtod(out + 1, nullptr)) << out;
}

TEST(Json, OrdinaryHeapTreesStillWork)
{
    cJSON *parsed = cJSON_Parse("{\"a\":[1,2,\"three\"]}");
    ASSERT_NE(nullptr, parsed);
    EXPECT_EQ(nullptr, cJSON_Buffer(parsed));
    char *text = cJSON_PrintUnformatted(parsed);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("{\"a\":[1,2,\"three\"]}", text);
    cJSON_free(text);
    EXPECT_EQ(nullptr, cJSON_PrintUnformatted2(parsed)); /* not a buffer tree */
    cJSON_Delete(parsed);
}

} // namespace
