/*
 * The exported bounded string functions: they return a length, cut a source
 * that does not fit, and never write at or beyond the given size.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "src/clt_net_test.h"

namespace {

constexpr uint32_t FAIL = 0xFFFFFFFFu;
constexpr char GUARD = '#';

/* A 16-byte buffer filled with GUARD, so writes past size show up. */
struct Buffer {
    char bytes[16];
    explicit Buffer(const char *initial = "")
    {
        memset(bytes, GUARD, sizeof bytes);
        memcpy(bytes, initial, strlen(initial) + 1);
    }
    bool untouched_from(size_t pos) const
    {
        for (size_t i = pos; i < sizeof bytes; i++)
            if (bytes[i] != GUARD)
                return false;
        return true;
    }
};

struct CopyCase {
    const char *src;
    uint64_t size;
    const char *expect;
    uint32_t result;
};

TEST(StrcpyS, CopiesWholeOrCutsToSizeMinusOne)
{
    const CopyCase cases[] = {
        {"abc", 8, "abc", 3},
        {"abcdefghij", 8, "abcdefg", 7},
        {"abcdefg", 8, "abcdefg", 7},  /* exactly fits with its terminator */
        {"abcdefgh", 8, "abcdefg", 7}, /* one too long */
        {"abc", 1, "", 0},
        {"", 1, "", 0},
        {"", 8, "", 0},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
        Buffer dst;
        EXPECT_EQ(strcpy_s(dst.bytes, c.size, c.src), c.result);
        EXPECT_STREQ(dst.bytes, c.expect);
        EXPECT_TRUE(dst.untouched_from(c.size));
    }
}

TEST(StrcpyS, MissingArgumentOrZeroSizeFailsAndLeavesDestination)
{
    Buffer dst("keep");
    EXPECT_EQ(strcpy_s(nullptr, 8, "abc"), FAIL);
    EXPECT_EQ(strcpy_s(dst.bytes, 8, nullptr), FAIL);
    EXPECT_EQ(strcpy_s(dst.bytes, 0, "abc"), FAIL);
    EXPECT_STREQ(dst.bytes, "keep");
}

struct CatCase {
    const char *initial;
    const char *src;
    uint64_t size;
    const char *expect;
    uint32_t result;
};

TEST(StrcatS, ReturnsTheLengthOfTheAppendedPart)
{
    const CatCase cases[] = {
        {"abc", "de", 8, "abcde", 2},
        {"abc", "defghij", 8, "abcdefg", 4},  /* cut to fit */
        {"abcdefg", "xy", 8, "abcdefg", 0},   /* already size - 1 long */
        {"", "abc", 8, "abc", 3},             /* empty destination: a plain copy */
        {"abc", "", 8, "abc", 0},
        {"abcdefgh", "x", 8, "abcdefgh", FAIL}, /* size not larger than the text */
        {"abc", "x", 3, "abc", FAIL},
        {"abc", "x", 0, "abc", FAIL},
    };
    for (const CatCase &c : cases) {
        SCOPED_TRACE(std::string(c.initial) + " + " + c.src + " in " + std::to_string(c.size));
        Buffer dst(c.initial);
        EXPECT_EQ(strcat_s(dst.bytes, c.size, c.src), c.result);
        EXPECT_STREQ(dst.bytes, c.expect);
        EXPECT_TRUE(dst.untouched_from(c.size > strlen(c.initial) ? c.size : strlen(c.initial) + 1));
    }
}

TEST(StrcatS, MissingArgumentFails)
{
    Buffer dst("abc");
    EXPECT_EQ(strcat_s(nullptr, 8, "x"), FAIL);
    EXPECT_EQ(strcat_s(dst.bytes, 8, nullptr), FAIL);
    EXPECT_STREQ(dst.bytes, "abc");
}

TEST(StrcatS, UnterminatedDestinationIsRefusedWithoutReadingPastSize)
{
    char dst[4] = {'a', 'b', 'c', 'd'}; /* no terminator within size */
    EXPECT_EQ(strcat_s(dst, sizeof dst, "x"), FAIL);
    EXPECT_EQ(memcmp(dst, "abcd", 4), 0);
}

} // namespace
