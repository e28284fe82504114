/*
 * text.cpp - WideCharToMultiByte and MultiByteToWideChar of
 * platform/win32.h on Linux, on top of the conversions of text_utf.cpp.
 *
 * No state: every call converts what it is given, on the caller's thread,
 * and reports a failure through the caller's last error.  The ANSI code
 * page is UTF-8 here.
 */
#include "platform/win32.h"

#include <string.h>

#include <climits>
#include <string>

#include "platform/text_internal.h"

extern "C" int WideCharToMultiByte(unsigned code_page, DWORD flags, LPCWSTR src, int src_len, char *dst,
                                   int dst_size, const char *default_char, BOOL *used_default)
{
    if (!src || src_len == 0 || src_len < -1 || dst_size < 0 || (dst_size > 0 && !dst) ||
        (code_page != CP_ACP && code_page != CP_UTF8) ||
        (code_page == CP_UTF8 && (default_char || used_default))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* -1: the whole terminated text, terminator included. */
    size_t len = src_len == -1 ? clt_utf16_len(src) + 1 : size_t(src_len);
    std::string out;
    if (!clt_utf16_to_utf8(src, len, out, (flags & WC_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    /* The ANSI code page is UTF-8 here: every character is representable. */
    if (used_default)
        *used_default = FALSE;
    if (out.size() > size_t(INT_MAX) || (dst_size > 0 && out.size() > size_t(dst_size))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (dst_size > 0)
        memcpy(dst, out.data(), out.size());
    return int(out.size());
}

extern "C" int MultiByteToWideChar(unsigned code_page, DWORD flags, const char *src, int src_len, WCHAR *dst,
                                   int dst_size)
{
    if (!src || src_len == 0 || src_len < -1 || dst_size < 0 || (dst_size > 0 && !dst) ||
        (code_page != CP_ACP && code_page != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t len = src_len == -1 ? strlen(src) + 1 : size_t(src_len);
    std::u16string out;
    if (!clt_utf8_to_utf16(src, len, out, (flags & MB_ERR_INVALID_CHARS) != 0)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (out.size() > size_t(INT_MAX) || (dst_size > 0 && out.size() > size_t(dst_size))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (dst_size > 0)
        memcpy(dst, out.data(), out.size() * sizeof(WCHAR));
    return int(out.size());
}

