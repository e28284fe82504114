/*
 * The format dialect of the base library: Windows sizes for %I64 and %l,
 * UTF-16 texts for %S, and printf for everything else.
 */
#include "agent/tavbase/tavbase.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

namespace {

std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = tav_vformat(buf, sizeof buf, format, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, strlen(buf)) << format;
    return buf;
}

struct format_case {
    const char *expected;
    std::string got;
};

TEST(Format, DialectTable)
{
    const uint16_t wide[] = {'G', 'r', 0xFC, 0xDF, 'e', ' ', 0x20AC, ' ', 0xD834, 0xDD1E, 0}; /* Grüße € 𝄞 */
    const uint16_t broken[] = {'a', 0xD800, 'b', 0};
    const uint16_t abc[] = {'a', 'b', 'c', 0};
    const format_case cases[] = {
        {"18446744073709551615", fmt("%I64u", UINT64_MAX)},
        {"-9223372036854775808", fmt("%I64d", INT64_MIN)},
        {"-5", fmt("%I64d", (int64_t)-5)},
        {"1234567890abcdef", fmt("%I64x", (uint64_t)0x1234567890abcdefull)},
        {"-1", fmt("%ld", (int32_t)-1)},
        {"-7", fmt("%li", (int32_t)-7)},
        {"4294967295", fmt("%lu", (uint32_t)0xFFFFFFFFu)},
        {"deadbeef", fmt("%lx", (uint32_t)0xDEADBEEFu)},
        /* Arguments after a 32-bit %ld and a 64-bit %I64u are still found. */
        {"-1 18446744073709551615 x 7", fmt("%ld %I64u %s %d", (int32_t)-1, UINT64_MAX, "x", 7)},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E", fmt("%S", wide)},
        {"a\xEF\xBF\xBD" "b", fmt("%S", broken)},
        {"ab", fmt("%.2S", abc)},
        {"  abc", fmt("%5S", abc)},
        {"abc", fmt("%ls", abc)},
        {"(null)", fmt("%S", (const uint16_t *)nullptr)},
        {"(null)", fmt("%s", (const char *)nullptr)},
        {"[   42]", fmt("[%5d]", 42)},
        {"[42   ]", fmt("[%-5d]", 42)},
        {"[00042]", fmt("[%05d]", 42)},
        {"[+42]", fmt("[%+d]", 42)},
        {"[   42]", fmt("[%*d]", 5, 42)},
        {"[42   ]", fmt("[%*d]", -5, 42)},
        {"[003.1]", fmt("[%05.1f]", 3.14159)},
        {"[abc]", fmt("[%.3s]", "abcdef")},
        {"[  abc]", fmt("[%5s]", "abc")},
        {"[ab]", fmt("[%.*s]", 2, "abc")},
        {"100%", fmt("100%%")},
        {"x", fmt("%c", 'x')},
        {"ff FF 0x1f", fmt("%x %X %#x", 255u, 255u, 31u)},
        {"4294967295", fmt("%u", 0xFFFFFFFFu)},
        {"18446744073709551615", fmt("%zu", SIZE_MAX)},
        {"-9000000000", fmt("%lld", -9000000000ll)},
        {"4464", fmt("%hd", 70000)},
        {"2.5e+00", fmt("%.1e", 2.5)},
        {"0x10", fmt("%p", (void *)0x10)},
        {"unknown %y stays", fmt("unknown %y stays")},
        {"trailing %", fmt("trailing %")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, c.got);
}

TEST(Format, CutsAtSizeAndReturnsFullLength)
{
    char buf[5];
    EXPECT_EQ(11, str_snprintf(buf, sizeof buf, "hello %s", "world"));
    EXPECT_STREQ("hell", buf);
    EXPECT_EQ(20, str_snprintf(nullptr, 0, "%I64u", UINT64_MAX));
    /* A cut in the middle of a multi-byte piece still terminates. */
    const uint16_t euro[] = {0x20AC, 0};
    EXPECT_EQ(3, str_snprintf(buf, 2, "%S", euro));
    EXPECT_EQ(1u, strlen(buf));
    /* A piece wider than any scratch buffer is still complete. */
    std::string wide(3000, '\0');
    EXPECT_EQ(2000, str_snprintf(&wide[0], wide.size(), "%2000d", 1));
    EXPECT_EQ('1', wide[1999]);
    EXPECT_EQ(' ', wide[0]);
}

} // namespace
