/*
 * cJSON trees in caller buffers: every byte of a tree, its keys and its
 * printed text stays inside its own buffer; texts and keys come out as
 * valid UTF-8.
 */
#include "agent/tavbase/tavbase.h"
#include "tests/support/utf8_check.h"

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

/* Whole numbers are kept as their finished digits; every value prints
 * exactly as cJSON's own number item prints it, on both sides of the
 * limits of that shortcut. */
TEST(Json, NumbersPrintAsCJsonPrintsThem)
{
    const double values[] = {0, -0.0, 1, -1, 7, 443, 65535, 2147483647.0, 2147483648.0, -2147483648.0,
                             -2147483649.0, 4294967295.0, 1766412000123.0, 999999999999999.0,
                             -999999999999999.0, 1e15, -1e15, 1e15 + 1, 9007199254740993.0,
                             1.8446744073709552e19, 0.5, -2.25, 1e-7, 123456.789};
    for (double v : values) {
        cJSON *a = cJSON_CreateArray2(g_big, sizeof g_big);
        cJSON_AddItemToArray2(a, cJSON_CreateNumber2(v, cJSON_Buffer(a)));
        char *ours = cJSON_PrintUnformatted2(a);
        cJSON *plain = cJSON_CreateArray();
        cJSON_AddItemToArray(plain, cJSON_CreateNumber(v));
        char *theirs = cJSON_PrintUnformatted(plain);
        ASSERT_NE(nullptr, ours);
        ASSERT_NE(nullptr, theirs);
        EXPECT_STREQ(theirs, ours) << v;
        cJSON_free(theirs);
        cJSON_Delete(plain);
    }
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

/* The compact text of ["TEXT"] built in a buffer. */
std::string printed_string(const std::string &text)
{
    cJSON *a = cJSON_CreateArray2(g_big, sizeof g_big);
    cJSON *item = cJSON_CreateString2(text.c_str(), cJSON_Buffer(a));
    EXPECT_NE(nullptr, item) << text;
    cJSON_AddItemToArray2(a, item);
    expect_all_inside(a, g_big, sizeof g_big, cJSON_Buffer(a));
    char *out = cJSON_PrintUnformatted2(a);
    EXPECT_NE(nullptr, out);
    std::string s = out ? out : "";
    /* Only the brackets and quotes around it. */
    return s.size() >= 4 ? s.substr(2, s.size() - 4) : s;
}

#define R "\xEF\xBF\xBD" /* U+FFFD */

TEST(Json, EachIllFormedSequenceBecomesOneReplacement)
{
    const struct {
        const char *text, *expected;
    } cases[] = {
        {"a\xFF" "b", "a" R "b"},
        {"\xFE\xFF", R R},
        {"\xC0\x80", R R},                  /* overlong NUL */
        {"\xC1\xBF", R R},                  /* overlong U+007F */
        {"\xE0\x80\xAF", R R R},            /* overlong '/' */
        {"\xF0\x80\x80\xAF", R R R R},      /* overlong '/' in four bytes */
        {"\xED\xA0\x80", R R R},            /* the surrogate U+D800 */
        {"\xED\xBF\xBF", R R R},            /* the surrogate U+DFFF */
        {"\xF4\x90\x80\x80", R R R R},      /* U+110000 */
        {"\xF5\x80\x80\x80", R R R R},
        {"\x80", R},                        /* a lone continuation byte */
        {"x\xC3", "x" R},                   /* cut at the end */
        {"x\xE2\x82", "x" R},               /* two of three bytes, at the end */
        {"x\xF0\x9F\x98", "x" R},           /* three of four, at the end */
        {"\xE2\x82x", R "x"},               /* cut before the next character */
        {"\xF0\x9F\x98\xC3\xA9", R "\xC3\xA9"},
        {"\xC3\xA9\xA9", "\xC3\xA9" R},     /* one continuation byte too many */
    };
    for (const auto &c : cases) {
        std::string got = printed_string(c.text);
        EXPECT_EQ(got, c.expected) << "input bytes: " << c.text;
        EXPECT_TRUE(is_valid_utf8(got));
    }
}

TEST(Json, ValidTextIsKeptByteForByte)
{
    const char *const texts[] = {
        "plain ascii \x7F",
        "Gr\xC3\xBC\xC3\x9F" "e",               /* Grüße */
        "\xC2\x80 \xDF\xBF",                    /* U+0080, U+07FF */
        "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", /* U+0800, U+D7FF, U+E000, U+FFFF */
        "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",    /* U+10000, U+10FFFF */
        "/home/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.sh",
        "",
    };
    for (const char *t : texts) {
        EXPECT_EQ(printed_string(t), t);
        cJSON *a = cJSON_CreateArray2(g_big, sizeof g_big);
        cJSON *item = cJSON_CreateString2(t, cJSON_Buffer(a));
        ASSERT_NE(nullptr, item);
        EXPECT_STREQ(item->valuestring, t);
    }
}

TEST(Json, KeysAreMendedTooAndAMendedTextStillNeedsRoom)
{
    cJSON *root = cJSON_CreateObject2(g_big, sizeof g_big);
    cjson_buf *buf = cJSON_Buffer(root);
    cJSON_AddItemToObject2(root, "k\xFF", cJSON_CreateNumber2(1, buf));
    cJSON_AddItemToObject2(root, "\xC3\xA9t\xC3\xA9", cJSON_CreateNumber2(2, buf));
    char *out = cJSON_PrintUnformatted2(root);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("{\"k" R "\":1,\"\xC3\xA9t\xC3\xA9\":2}", out);
    expect_all_inside(root, g_big, sizeof g_big, buf);

    /* A mended text needs room like any other: refused when the buffer
     * cannot hold it. */
    alignas(16) static char small[512];
    cJSON *tiny = cJSON_CreateArray2(small, sizeof small);
    EXPECT_EQ(nullptr, cJSON_CreateString2(std::string(400, '\xFF').c_str(), cJSON_Buffer(tiny)));
    EXPECT_NE(nullptr, cJSON_CreateString2("\xFF", cJSON_Buffer(tiny)));
}

/* A report whose path holds 0xFF and 0xFE: the body printed and carried in
 * the envelope as a string, the envelope printed.  A strict reader takes
 * both texts whole. */
TEST(Json, AReportWithBadBytesParsesStrictly)
{
    alignas(16) static char body_buf[4096];
    alignas(16) static char env_buf[8192];
    const char path[] = "/opt/app\xFF\xFE/bin/run";
    cJSON *body = cJSON_CreateObject2(body_buf, sizeof body_buf);
    cJSON_AddItemToObject2(body, "process_path", cJSON_CreateString2(path, cJSON_Buffer(body)));
    cJSON_AddItemToObject2(body, "process_cmd_line",
                           cJSON_CreateString2("run --name=\xC3", cJSON_Buffer(body)));
    char *body_text = cJSON_PrintUnformatted2(body);
    ASSERT_NE(nullptr, body_text);
    cJSON *env = cJSON_CreateObject2(env_buf, sizeof env_buf);
    cJSON_AddItemToObject2(env, "host_uuid", cJSON_CreateString2("u\xC3", cJSON_Buffer(env)));
    cJSON_AddItemToObject2(env, "message", cJSON_CreateString2(body_text, cJSON_Buffer(env)));
    char *env_text = cJSON_PrintUnformatted2(env);
    ASSERT_NE(nullptr, env_text);

    EXPECT_TRUE(is_valid_utf8(env_text)) << env_text;
    const char *end = nullptr;
    cJSON *parsed = cJSON_ParseWithOpts(env_text, &end, 1);
    ASSERT_NE(nullptr, parsed) << env_text;
    EXPECT_STREQ("u" R, cJSON_GetObjectItem(parsed, "host_uuid")->valuestring);
    const char *message = cJSON_GetObjectItem(parsed, "message")->valuestring;
    EXPECT_TRUE(is_valid_utf8(message));
    cJSON *inner = cJSON_ParseWithOpts(message, &end, 1);
    ASSERT_NE(nullptr, inner) << message;
    EXPECT_STREQ("/opt/app" R R "/bin/run", cJSON_GetObjectItem(inner, "process_path")->valuestring);
    EXPECT_STREQ("run --name=" R, cJSON_GetObjectItem(inner, "process_cmd_line")->valuestring);
    cJSON_Delete(inner);
    cJSON_Delete(parsed);
}

TEST(Json, CutsFallOnCharacterBoundaries)
{
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const struct {
        std::string text;
        size_t max, expected;
    } cases[] = {
        {std::string(126, 'a') + e_acute, 127, 126}, /* never a lone 0xC3 at the end */
        {std::string(126, 'a') + e_acute, 128, 128},
        {"ab" + euro + "c", 3, 2},
        {"ab" + euro + "c", 4, 2},
        {"ab" + euro + "c", 5, 5},
        {"a" + smile, 2, 1},
        {"a" + smile, 4, 1},
        {"a" + smile, 5, 5},
        {"abc", 2, 2},
        {"abc", 10, 3},
        {e_acute, 0, 0},
        /* Bytes that are no character are cut anywhere: nothing to split. */
        {"ab\xFF\xFF", 3, 3},
        {"a\xC3x", 2, 2},
        {"a\x80\x80\x80\x80", 3, 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tav_utf8_cut(c.text.data(), c.text.size(), c.max), c.expected)
            << c.text << " at " << c.max;
}

#undef R

} // namespace
