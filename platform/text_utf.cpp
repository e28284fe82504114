/*
 * text_utf.cpp - UTF-16 / UTF-8 conversion written out once for both
 * systems (text_internal.h): the Linux platform layer's text functions,
 * its module names and the DNS client stand-in on either system use it.
 * No state: every call converts what it is given, on the caller's thread.
 */
#include "platform/text_internal.h"

#include <string.h>

#include <string>

size_t clt_utf16_len(const uint16_t *text)
{
    size_t n = 0;
    while (text[n])
        n++;
    return n;
}

namespace {

void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void put_utf16(std::u16string &out, uint32_t cp)
{
    if (cp < 0x10000) {
        out += char16_t(cp);
    } else {
        cp -= 0x10000;
        out += char16_t(0xD800 | (cp >> 10));
        out += char16_t(0xDC00 | (cp & 0x3FF));
    }
}

constexpr uint32_t kReplacement = 0xFFFD;

/* The accepted range of the second byte of a sequence led by `lead`, and
 * the number of continuation bytes; 0 continuations for a byte that cannot
 * lead (Unicode's table of well-formed UTF-8). */
int utf8_lead(unsigned char lead, unsigned char &lo, unsigned char &hi)
{
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 1;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0)
            lo = 0xA0; /* no overlong forms */
        if (lead == 0xED)
            hi = 0x9F; /* no encoded surrogates */
        return 2;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F; /* nothing beyond U+10FFFF */
        return 3;
    }
    return 0;
}

} // namespace

bool clt_utf16_to_utf8(const uint16_t *src, size_t len, std::string &out, bool strict)
{
    out.clear();
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        uint32_t u = src[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (src[i + 1] - 0xDC00));
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict)
                return false;
            put_utf8(out, kReplacement);
        } else {
            put_utf8(out, u);
        }
    }
    return true;
}

bool clt_utf8_to_utf16(const char *src, size_t len, std::u16string &out, bool strict)
{
    out.clear();
    out.reserve(len);
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t i = 0;
    while (i < len) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out += char16_t(b);
            i++;
            continue;
        }
        unsigned char lo, hi;
        int need = utf8_lead(b, lo, hi);
        uint32_t cp = b & (0x3F >> need);
        size_t j = i + 1;
        bool whole = need > 0;
        for (int k = 0; k < need; k++, j++) {
            if (j >= len || s[j] < lo || s[j] > hi) {
                whole = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!whole) {
            /* One replacement for the maximal subpart; the byte that broke
             * the sequence starts the next one. */
            if (strict)
                return false;
            out += char16_t(kReplacement);
            i = need > 0 ? j : i + 1;
            continue;
        }
        put_utf16(out, cp);
        i = j;
    }
    return true;
}
