/*
 * text_test.cpp - UTF-16 / UTF-8 conversion of the Linux platform layer.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

// Runs both conversion directions over tables of input and expected output, then checks the error
// codes one by one. Each table test first calls with a null buffer to learn the size, then
// converts into a buffer of exactly that size, so a wrong count and wrong content fail separately.
// Wide text is written as char16_t literals and only reinterpreted as WCHAR, never copied, so a
// pointer from this helper lives no longer than the string behind it.
const WCHAR *w(const char16_t *s) { return reinterpret_cast<const WCHAR *>(s); }

struct WideCase {
    const char *what;
    std::u16string wide;
    std::string utf8;
};

/* Windows turns an unpaired surrogate into U+FFFD (EF BF BD) unless asked
 * to fail with WC_ERR_INVALID_CHARS. */
const WideCase kWideCases[] = {
    {"ascii", u"example.com", "example.com"},
    {"two-byte", u"caf\u00e9", "caf\xc3\xa9"},
    {"three-byte", u"\u20ac", "\xe2\x82\xac"},
    {"surrogate pair", u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"},
    {"lone high surrogate", std::u16string(u"x") + char16_t(0xD83D) + u"y", "x\xef\xbf\xbdy"},
    {"lone low surrogate at end", std::u16string(u"x") + char16_t(0xDE00), "x\xef\xbf\xbd"},
    {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
};

TEST(Text, WideCharToMultiByteConvertsTheTable)
{
    for (const WideCase &c : kWideCases) {
        SCOPED_TRACE(c.what);
        /* -1: the whole terminated text, terminator included. */
        int need = WideCharToMultiByte(CP_ACP, 0, w(c.wide.c_str()), -1, nullptr, 0, nullptr, nullptr);
        // The table text holds no terminator, hence the + 1: "two-byte" is 5 bytes of UTF-8, so 6
        // are needed.
        ASSERT_EQ(need, int(c.utf8.size() + 1));
        // The filler makes any byte the call leaves unwritten show up in the comparison below,
        // which covers the terminator too.
        std::string out(size_t(need), 'X');
        ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, w(c.wide.c_str()), -1, out.data(), need, nullptr, nullptr), need);
        EXPECT_EQ(out, c.utf8 + '\0');

        /* An explicit length converts exactly those units, no terminator. */
        char buf[64];
        int n = WideCharToMultiByte(CP_UTF8, 0, w(c.wide.data()), int(c.wide.size()), buf, sizeof buf, nullptr,
                                    nullptr);
        // A terminator wrongly included in n would make this string one byte longer and fail the
        // comparison.
        EXPECT_EQ(std::string(buf, size_t(n)), c.utf8);
    }
}

TEST(Text, WideCharToMultiByteErrors)
{
    const WCHAR *euro = w(u"\u20ac");
    char buf[8] = {};
    SetLastError(0);
    /* "€" plus terminator needs 4 bytes. */
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, buf, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, buf, 4, nullptr, nullptr), 4);

    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // A length of zero is an invalid parameter, not an empty text that converts to nothing.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, 0, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const char16_t lone[] = {0xD800, 0};
    SetLastError(0);
    // Without the flag the result would be U+FFFD plus terminator, 4 bytes that fit in buf, so
    // only the flag can cause this failure.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w(lone), -1, buf, sizeof buf, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    /* The ANSI page is UTF-8 here: nothing needs the default character. */
    BOOL used = TRUE;
    // used starts as TRUE so that the check below passes only if the call itself stores FALSE.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, buf, sizeof buf, "?", &used), 4);
    EXPECT_FALSE(used);
}

struct NarrowCase {
    const char *what;
    std::string utf8;
    std::u16string wide;
};

/* Each maximal ill-formed subsequence becomes one U+FFFD. */
const NarrowCase kNarrowCases[] = {
    {"ascii", "abc", u"abc"},
    {"mixed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", u"caf\u00e9 \u20ac \U0001F600"},
    {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
    {"truncated three-byte", "a\xe2\x82" "b", u"a\uFFFDb"},
    {"overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
    {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated at end", "ok\xf0\x9f\x98", u"ok\uFFFD"},
};

TEST(Text, MultiByteToWideCharConvertsTheTable)
{
    for (const NarrowCase &c : kNarrowCases) {
        SCOPED_TRACE(c.what);
        int need = MultiByteToWideChar(CP_UTF8, 0, c.utf8.data(), int(c.utf8.size()), nullptr, 0);
        // Counts are UTF-16 units, not characters: "mixed" takes 14 bytes and gives 9 units, two
        // of them for the final surrogate pair.
        ASSERT_EQ(need, int(c.wide.size()));
        std::u16string out(size_t(need), u'X');
        // Sizing used CP_UTF8 and this call uses CP_ACP, so the row also requires both code pages
        // to agree.
        ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.utf8.data(), int(c.utf8.size()),
                                      reinterpret_cast<WCHAR *>(out.data()), need),
                  need);
        EXPECT_EQ(out, c.wide);
    }
    WCHAR buf[4];
    SetLastError(0);
    // Lenient conversion would need 3 units, which fit in buf, so the failure comes from the stray
    // byte and not from the size.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", -1, buf, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, buf, 4), 0); /* 5 with the terminator */
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
