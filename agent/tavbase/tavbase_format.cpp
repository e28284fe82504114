/*
 * tavbase_format.cpp - the bounded formatter behind error_output,
 * str_snprintf and the IPC library's status output.
 *
 * The agent's format strings are written for the Windows C library, whose
 * dialect differs from glibc's: %I64d/%I64u/%I64x are 64-bit, %ld/%lu/%lx
 * are 32-bit (long is 32 bits there), and %S is a UTF-16 text.  Handing such
 * a string to vsnprintf would fetch arguments with the wrong sizes, so this
 * walker parses each conversion, fetches its argument by the real type, and
 * only then hands a normalised single conversion to snprintf.
 */
#include "agent/tavbase/tavbase.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

/* Where formatted text goes: at most size - 1 bytes are stored, but len
 * counts everything, so the caller learns the full length. */
struct out_buf {
    char *buf;
    size_t size;
    size_t len;
};

void put(out_buf *o, const char *text, size_t n)
{
    if (o->size > 0 && o->len < o->size - 1) {
        size_t room = o->size - 1 - o->len;
        memcpy(o->buf + o->len, text, n < room ? n : room);
    }
    o->len += n;
}

void put_repeat(out_buf *o, char c, size_t n)
{
    char chunk[64];
    memset(chunk, c, sizeof chunk);
    while (n > 0) {
        size_t k = n < sizeof chunk ? n : sizeof chunk;
        put(o, chunk, k);
        n -= k;
    }
}

/* Argument sizes as the Windows dialect means them. */
enum arg_size { SZ_INT, SZ_CHAR, SZ_SHORT, SZ_32, SZ_64, SZ_SIZE, SZ_PTRDIFF, SZ_INTMAX, SZ_LDOUBLE, SZ_WIDE, SZ_NARROW };

/* One parsed conversion. */
struct conv_spec {
    char flags[8];
    int nflags;
    int width;     /* -1: none */
    int precision; /* -1: none */
    bool left;     /* '-' flag */
    arg_size size;
};

/* Appends one UTF-8 encoded code point. */
void put_utf8(std::string &s, uint32_t cp)
{
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
}

/* UTF-16 to UTF-8, reading at most max_units units (or to the terminator
 * when max_units is negative).  A lone surrogate becomes U+FFFD, so a
 * damaged name still prints as something readable. */
std::string utf16_to_utf8(const uint16_t *w, long max_units)
{
    std::string s;
    for (long i = 0; (max_units < 0 || i < max_units) && w[i] != 0; i++) {
        uint32_t u = w[i];
        if (u >= 0xD800 && u <= 0xDBFF && (max_units < 0 || i + 1 < max_units) && w[i + 1] >= 0xDC00 &&
            w[i + 1] <= 0xDFFF) {
            put_utf8(s, 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00));
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put_utf8(s, 0xFFFD);
        } else {
            put_utf8(s, u);
        }
    }
    return s;
}

/* Pads TEXT to the conversion's width ('-' pads on the right). */
void put_padded(out_buf *o, const conv_spec &cs, const char *text, size_t n)
{
    size_t pad = cs.width > 0 && (size_t)cs.width > n ? (size_t)cs.width - n : 0;
    if (!cs.left)
        put_repeat(o, ' ', pad);
    put(o, text, n);
    if (cs.left)
        put_repeat(o, ' ', pad);
}

/* Builds "%<flags><width>.<precision><length><conv>" for snprintf. */
void build_format(char *fmt, size_t fmt_size, const conv_spec &cs, const char *length, char conv)
{
    char width[16] = "", prec[16] = "";
    if (cs.width >= 0)
        snprintf(width, sizeof width, "%d", cs.width);
    if (cs.precision >= 0)
        snprintf(prec, sizeof prec, ".%d", cs.precision);
    snprintf(fmt, fmt_size, "%%%.*s%s%s%s%c", cs.nflags, cs.flags, width, prec, length, conv);
}

/* Runs snprintf with a normalised single conversion, growing the scratch
 * buffer when the piece is wide (a large width or precision). */
template <typename T>
void put_converted(out_buf *o, const conv_spec &cs, const char *length, char conv, T value)
{
    char fmt[64];
    build_format(fmt, sizeof fmt, cs, length, conv);
    char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(small, sizeof small, fmt, value);
    if (n < 0)
        return;
    if ((size_t)n < sizeof small) {
        put(o, small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    snprintf(&big[0], big.size(), fmt, value);
#pragma GCC diagnostic pop
    put(o, big.data(), (size_t)n);
}

void put_signed(out_buf *o, const conv_spec &cs, char conv, va_list *ap)
{
    long long v;
    switch (cs.size) {
    case SZ_CHAR: v = (signed char)va_arg(*ap, int); break;
    case SZ_SHORT: v = (short)va_arg(*ap, int); break;
    case SZ_64: v = va_arg(*ap, long long); break;
    case SZ_SIZE: v = (long long)va_arg(*ap, ptrdiff_t); break; /* signed size_t */
    case SZ_PTRDIFF: v = va_arg(*ap, ptrdiff_t); break;
    case SZ_INTMAX: v = va_arg(*ap, intmax_t); break;
    default: v = va_arg(*ap, int); break; /* int and the 32-bit long */
    }
    put_converted(o, cs, "ll", conv, v);
}

void put_unsigned(out_buf *o, const conv_spec &cs, char conv, va_list *ap)
{
    unsigned long long v;
    switch (cs.size) {
    case SZ_CHAR: v = (unsigned char)va_arg(*ap, unsigned); break;
    case SZ_SHORT: v = (unsigned short)va_arg(*ap, unsigned); break;
    case SZ_64: v = va_arg(*ap, unsigned long long); break;
    case SZ_SIZE: v = va_arg(*ap, size_t); break;
    case SZ_PTRDIFF: v = (unsigned long long)va_arg(*ap, ptrdiff_t); break;
    case SZ_INTMAX: v = va_arg(*ap, uintmax_t); break;
    default: v = va_arg(*ap, unsigned); break; /* unsigned and the 32-bit long */
    }
    put_converted(o, cs, "ll", conv, v);
}

void put_float(out_buf *o, const conv_spec &cs, char conv, va_list *ap)
{
    if (cs.size == SZ_LDOUBLE)
        put_converted(o, cs, "L", conv, va_arg(*ap, long double));
    else
        put_converted(o, cs, "", conv, va_arg(*ap, double));
}

void put_narrow_text(out_buf *o, const conv_spec &cs, const char *s)
{
    if (!s)
        s = "(null)";
    size_t n = cs.precision >= 0 ? strnlen(s, (size_t)cs.precision) : strlen(s);
    put_padded(o, cs, s, n);
}

/* A wide text; the precision counts UTF-16 units read, as on Windows, so a
 * counted, unterminated wide buffer can be printed safely. */
void put_wide_text(out_buf *o, const conv_spec &cs, const uint16_t *w)
{
    if (!w) {
        put_narrow_text(o, cs, nullptr);
        return;
    }
    std::string s = utf16_to_utf8(w, cs.precision);
    put_padded(o, cs, s.data(), s.size());
}

void put_char(out_buf *o, const conv_spec &cs, bool wide, va_list *ap)
{
    if (wide) {
        uint16_t w[2] = {(uint16_t)va_arg(*ap, unsigned), 0};
        std::string s = w[0] ? utf16_to_utf8(w, 1) : std::string(1, '\0');
        put_padded(o, cs, s.data(), s.size());
    } else {
        char c = (char)va_arg(*ap, int);
        put_padded(o, cs, &c, 1);
    }
}

/* Parses flags, width, precision and length after the '%'; returns the
 * position of the conversion character. */
const char *parse_spec(const char *p, conv_spec *cs, va_list *ap)
{
    cs->nflags = 0;
    cs->left = false;
    cs->width = -1;
    cs->precision = -1;
    cs->size = SZ_INT;
    while (*p && strchr("-+ #0", *p)) {
        if (*p == '-')
            cs->left = true;
        if (cs->nflags < (int)sizeof cs->flags)
            cs->flags[cs->nflags++] = *p;
        p++;
    }
    if (*p == '*') {
        int w = va_arg(*ap, int);
        if (w < 0) { /* a negative width means left alignment */
            cs->left = true;
            if (cs->nflags < (int)sizeof cs->flags)
                cs->flags[cs->nflags++] = '-';
            w = w == INT32_MIN ? INT32_MAX : -w;
        }
        cs->width = w;
        p++;
    } else {
        while (*p >= '0' && *p <= '9') {
            int d = *p++ - '0';
            cs->width = cs->width < 0 ? d : (cs->width > (INT32_MAX - d) / 10 ? INT32_MAX : cs->width * 10 + d);
        }
    }
    if (*p == '.') {
        p++;
        cs->precision = 0;
        if (*p == '*') {
            int v = va_arg(*ap, int);
            cs->precision = v < 0 ? -1 : v;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') {
                int d = *p++ - '0';
                cs->precision = cs->precision > (INT32_MAX - d) / 10 ? INT32_MAX : cs->precision * 10 + d;
            }
        }
    }
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        cs->size = SZ_64;
        p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        cs->size = SZ_32;
        p += 3;
    } else if (p[0] == 'I') {
        cs->size = SZ_SIZE; /* pointer-sized, as %Iu of the Windows library */
        p++;
    } else if (p[0] == 'l' && p[1] == 'l') {
        cs->size = SZ_64;
        p += 2;
    } else if (p[0] == 'h' && p[1] == 'h') {
        cs->size = SZ_CHAR;
        p += 2;
    } else if (*p == 'l' || *p == 'w') {
        cs->size = SZ_32; /* long is 32 bits in this dialect; %ls/%lc are wide */
        p++;
    } else if (*p == 'h') {
        cs->size = SZ_SHORT;
        p++;
    } else if (*p == 'z') {
        cs->size = SZ_SIZE;
        p++;
    } else if (*p == 't') {
        cs->size = SZ_PTRDIFF;
        p++;
    } else if (*p == 'j') {
        cs->size = SZ_INTMAX;
        p++;
    } else if (*p == 'L') {
        cs->size = SZ_LDOUBLE;
        p++;
    }
    return p;
}

} // namespace

extern "C" int tav_vformat(char *buffer, size_t size, const char *format, va_list ap_in)
{
    out_buf o = {buffer, buffer ? size : 0, 0};
    va_list ap;
    va_copy(ap, ap_in);
    const char *p = format ? format : "(null)";
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            put(&o, p, strlen(p));
            break;
        }
        put(&o, p, (size_t)(pct - p));
        conv_spec cs;
        const char *c = parse_spec(pct + 1, &cs, &ap);
        switch (*c) {
        case '%': put(&o, "%", 1); break;
        case 'd':
        case 'i': put_signed(&o, cs, *c, &ap); break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': put_unsigned(&o, cs, *c, &ap); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': put_float(&o, cs, *c, &ap); break;
        case 'c': put_char(&o, cs, cs.size == SZ_32, &ap); break;
        case 'C': put_char(&o, cs, cs.size != SZ_SHORT, &ap); break;
        case 's':
            if (cs.size == SZ_32)
                put_wide_text(&o, cs, va_arg(ap, const uint16_t *));
            else
                put_narrow_text(&o, cs, va_arg(ap, const char *));
            break;
        case 'S':
            if (cs.size == SZ_SHORT) /* %hS is narrow on Windows */
                put_narrow_text(&o, cs, va_arg(ap, const char *));
            else
                put_wide_text(&o, cs, va_arg(ap, const uint16_t *));
            break;
        case 'p': put_converted(&o, cs, "", 'p', va_arg(ap, void *)); break;
        case 'n':
            /* Writing through an argument pointer is never wanted in a log
             * line; the argument is consumed and nothing is stored. */
            (void)va_arg(ap, void *);
            break;
        case '\0':
            /* A format ending in a lone '%' (or an unfinished conversion)
             * prints what was there. */
            put(&o, pct, (size_t)(c - pct));
            c--;
            break;
        default:
            /* An unknown conversion prints as written and takes no argument. */
            put(&o, pct, (size_t)(c + 1 - pct));
            break;
        }
        p = c + 1;
    }
    va_end(ap);
    if (o.size > 0)
        o.buf[o.len < o.size - 1 ? o.len : o.size - 1] = '\0';
    return o.len > (size_t)INT32_MAX ? INT32_MAX : (int)o.len;
}

extern "C" int str_snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = tav_vformat(buffer, size, format, ap);
    va_end(ap);
    return n;
}
