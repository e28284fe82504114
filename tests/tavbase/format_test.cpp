/*
 * The format dialect of the base library: Windows sizes for %I64 and %l,
 * UTF-16 texts for %S, and printf for everything else; huge widths and
 * precisions cost what fits the destination, and the pieces agree with the
 * C library's byte for byte.
 */
#include "agent/tavbase/tavbase.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

/* The largest single allocation this thread asks for while a watch is on.
 * The sanitizers bring their own allocator, and the Windows C runtime has
 * no glibc to forward to, so there the size is not watched (the results
 * still are). */
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define WATCH_ALLOCATIONS 1
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static thread_local bool t_watching;
static thread_local size_t t_largest;
static void note_allocation(size_t n)
{
    if (t_watching && n > t_largest)
        t_largest = n;
}
extern "C" void *malloc(size_t n)
{
    note_allocation(n);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t count, size_t n)
{
    note_allocation(count * n);
    return __libc_calloc(count, n);
}
extern "C" void *realloc(void *p, size_t n)
{
    note_allocation(n);
    return __libc_realloc(p, n);
}
#else
#define WATCH_ALLOCATIONS 0
#endif

namespace {

struct AllocationWatch {
    AllocationWatch()
    {
#if WATCH_ALLOCATIONS
        t_largest = 0;
        t_watching = true;
#endif
    }
    ~AllocationWatch() { stop(); }
    size_t stop()
    {
#if WATCH_ALLOCATIONS
        t_watching = false;
        return t_largest;
#else
        return 0;
#endif
    }
};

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
        /* A run of repeated flags does not hide the flag after it. */
        {"[+42]", fmt("[%         +d]", 42)},
        {"[42   ]", fmt("[%00000000-5d]", 42)},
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

/* Widths and precisions of a billion (once seconds of work and gigabytes of
 * scratch) store what fits, allocate nothing and return the full length,
 * computed without producing the padding. */
TEST(Format, HugeWidthsAndPrecisionsCostOnlyWhatFits)
{
    const int big = 999999999;
    std::string zeros(63, '0'), blanks(63, ' ');
    struct huge_case {
        const char *what;
        std::string expected;    /* what a 64-byte destination holds */
        long long full_length;
        int (*format)(char *, size_t);
    };
    const huge_case cases[] = {
        {"%999999999d", blanks, big, [](char *b, size_t n) { return str_snprintf(b, n, "%999999999d", 42); }},
        {"%-999999999d", "42" + blanks.substr(2), big,
         [](char *b, size_t n) { return str_snprintf(b, n, "%-999999999d", 42); }},
        {"%0999999999d", "-" + zeros.substr(1), big,
         [](char *b, size_t n) { return str_snprintf(b, n, "%0999999999d", -42); }},
        {"%*I64u", blanks, INT_MAX,
         [](char *b, size_t n) { return str_snprintf(b, n, "%*I64u", INT_MAX, UINT64_MAX); }},
        {"%.999999999d", zeros, big, [](char *b, size_t n) { return str_snprintf(b, n, "%.999999999d", 7); }},
        {"%.999999999f", "1.5" + zeros.substr(3), big + 2LL,
         [](char *b, size_t n) { return str_snprintf(b, n, "%.999999999f", 1.5); }},
        {"%.999999999e", "-2.5" + zeros.substr(4), 1LL + 2 + big + 4,
         [](char *b, size_t n) { return str_snprintf(b, n, "%.999999999e", -2.5); }},
        {"%#.999999999g", "9.5367431640625" + zeros.substr(15), 2LL + (big - 1) + 4,
         [](char *b, size_t n) { return str_snprintf(b, n, "%#.999999999g", 0x1p-20); }},
        {"%.999999999Lf", "0.25" + zeros.substr(4), big + 2LL,
         [](char *b, size_t n) { return str_snprintf(b, n, "%.999999999Lf", 0.25L); }},
        {"%999999999.999999999f", "1." + zeros.substr(2), big + 2LL, /* longer than the width */
         [](char *b, size_t n) { return str_snprintf(b, n, "%999999999.999999999f", 1.0); }},
        {"%999999999s", blanks, big, [](char *b, size_t n) { return str_snprintf(b, n, "%999999999s", "x"); }},
        {"%.999999999g", "0.1000000000000000055511151231257827021181583404541015625", 57,
         [](char *b, size_t n) { return str_snprintf(b, n, "%.999999999g", 0.1); }},
    };
    for (const huge_case &c : cases) {
        char buf[64];
        AllocationWatch watch;
        int n = c.format(buf, sizeof buf);
        int counted = c.format(nullptr, 0);
        size_t largest = watch.stop();
        long long expected_length = c.full_length > INT_MAX ? INT_MAX : c.full_length;
        EXPECT_EQ(n, expected_length) << c.what;
        EXPECT_EQ(counted, expected_length) << c.what << " counted only";
        EXPECT_EQ(std::string(buf), c.expected) << c.what;
        EXPECT_LE(largest, sizeof buf) << c.what << ": no allocation beyond the output";
    }
}

/* Every piece the C library can render quickly, with widths and precisions
 * on both sides of each bound above, into destinations of several sizes:
 * the same bytes and the same length as snprintf. */
TEST(Format, AgreesWithTheCLibraryAroundItsBounds)
{
    /* "-0": the '-' wins, so %p pads with blanks on the right. */
    const char *const flags[] = {"", "-", "0", "-0", "+", " ", "#", "-#", "0#"};
    const int widths[] = {-1, 20, 300, 3000};
    const int precisions[] = {-1, 0, 5, 70, 1101, 2000};
    const size_t sizes[] = {1, 64, 9000};
    const double doubles[] = {0.0, 1.5, -1e300, 1e-300, 5e-324, 0.1, 123456.789, -9.5e-7, INFINITY, NAN};
    const long long ints[] = {0, -42, LLONG_MIN, 1234567};
    /* One byte beyond each destination holds a canary: a write past the
     * size given shows in every build, not only under ASan. */
    std::vector<char> ours(9001), theirs(9000);
    const char kCanary = '\x5a';
    int compared = 0;
    auto compare = [&](const std::string &fmt, auto value) {
        for (size_t size : sizes) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int want = snprintf(theirs.data(), size, fmt.c_str(), value);
#pragma GCC diagnostic pop
            ours[size] = kCanary;
            int got = str_snprintf(ours.data(), size, fmt.c_str(), value);
            ASSERT_EQ(ours[size], kCanary) << fmt << " wrote past size " << size;
            ASSERT_EQ(got, want) << fmt << " size " << size;
            ASSERT_STREQ(ours.data(), theirs.data()) << fmt << " size " << size;
            compared++;
        }
    };
    /* %p is ours on every system: glibc's form, built from its parts
     * ("0x", at least the precision's digits, a '+' or ' ' sign, the
     * width, zeros after the "0x" for a '0' flag without precision or
     * '-'), or "(nil)" padded to the width with blanks. */
    auto compare_pointer = [&](const std::string &directive, const char *flag, int width, int precision, void *p) {
        char core[4200];
        const char *sign = strchr(flag, '+') ? "+" : strchr(flag, ' ') ? " " : "";
        bool zero_pad = strchr(flag, '0') && !strchr(flag, '-') && precision < 0 && width > 0;
        if (p && zero_pad)
            snprintf(core, sizeof core, "%s0x%0*llx", sign, std::clamp(width - (int)strlen(sign) - 2, 0, 4096),
                     (unsigned long long)(uintptr_t)p);
        else if (p)
            snprintf(core, sizeof core, "%s0x%.*llx", sign, precision, (unsigned long long)(uintptr_t)p);
        else
            snprintf(core, sizeof core, "(nil)");
        for (size_t size : sizes) {
            int want = snprintf(theirs.data(), size, strchr(flag, '-') ? "%-*s" : "%*s", width, core);
            ours[size] = kCanary;
            int got = str_snprintf(ours.data(), size, (directive + "p").c_str(), p);
            ASSERT_EQ(ours[size], kCanary) << directive << "p wrote past size " << size;
            ASSERT_EQ(got, want) << directive << "p size " << size;
            ASSERT_STREQ(ours.data(), theirs.data()) << directive << "p size " << size;
            compared++;
        }
    };
    for (const char *flag : flags) {
        for (int width : widths) {
            for (int precision : precisions) {
                std::string directive = std::string("%") + flag;
                if (width >= 0)
                    directive += std::to_string(width);
                if (precision >= 0)
                    directive += "." + std::to_string(precision);
                /* MinGW's C library pads a hexadecimal float with zeros
                 * for "-0", against C's rule that '-' wins: no reference. */
                auto reference_agrees = [&](const char *conv) {
                    return strcmp(flag, "-0") != 0 || (strchr(conv, 'a') == nullptr && strchr(conv, 'A') == nullptr);
                };
                for (const char *conv : {"f", "e", "E", "g", "G", "a", "A"})
                    for (double d : doubles)
                        if (reference_agrees(conv))
                            compare(directive + conv, d);
                for (long double d : {1.5L, -1e-4000L, 0.1L})
                    for (const char *conv : {"Lf", "Le", "Lg", "La"})
                        if (reference_agrees(conv))
                            compare(directive + conv, d);
                for (const char *conv : {"lld", "llx", "llX", "llo", "llu"})
                    for (long long v : ints)
                        compare(directive + conv, v);
                if (strchr(flag, '#') == nullptr) {
                    compare_pointer(directive, flag, width, precision, (void *)0x1234);
                    compare_pointer(directive, flag, width, precision, (void *)nullptr);
                }
            }
        }
    }
    EXPECT_GT(compared, 10000);
}

} // namespace
