/*
 * text_internal.h - UTF-8 / UTF-16 conversion shared by the pieces of the
 * platform layer (the Linux Win32 text functions, module names, the DNS
 * client stand-in of both systems); text_utf.cpp.  Not part of the
 * interface the module sees.
 */
#ifndef CLT_PLATFORM_TEXT_INTERNAL_H
#define CLT_PLATFORM_TEXT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* UTF-16 to UTF-8.  A surrogate pair becomes one code point; an unpaired
 * surrogate becomes U+FFFD, or makes the call fail (false) when strict. */
bool clt_utf16_to_utf8(const uint16_t *src, size_t len, std::string &out, bool strict = false);

/* UTF-8 to UTF-16.  Each maximal ill-formed subsequence (truncated, overlong,
 * encoded surrogate, beyond U+10FFFF, stray byte) becomes one U+FFFD, or
 * makes the call fail (false) when strict. */
bool clt_utf8_to_utf16(const char *src, size_t len, std::u16string &out, bool strict = false);

/* Length of a terminated UTF-16 text, in units, terminator excluded. */
size_t clt_utf16_len(const uint16_t *text);

#endif
