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
 *
 * Widths and precisions cost only what fits the destination.  A number is
 * rendered by snprintf straight into what is left of the destination, with
 * a width cut down to what can still be seen; the padding beyond it is only
 * counted.  A precision beyond the point where every further digit is a
 * zero (a double has no more than 1074 digits after the point, an integer
 * no more than 22) is rendered up to that point, and the remaining zeros
 * are counted, and stored where they fit, at the place they belong.  So
 * "%999999999d" into 64 bytes or "%.999999999f" writes what fits,
 * allocates nothing and still returns the full length.  Everything here
 * runs on the caller's thread and keeps no state.
 *
 * The same walk also yields a digest of the text a format and its arguments
 * would print, without printing it: the log compares digests to recognise a
 * repeated line at the cost of reading the arguments only.
 */
#include "agent/tavbase/tavbase.h"

#include <float.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

/* Where formatted text goes: at most size - 1 bytes are stored, but len
 * counts everything, so the caller learns the full length. */
struct out_buf {
    char *buf;
    size_t size;
    size_t len;
};

/* A destination is used up to this many bytes.  snprintf renders at most
 * INT_MAX bytes at once, and one rendering here is what can still be
 * stored plus a piece of at most some 22 KB (a long double at its cap);
 * the length returned is an int anyway. */
constexpr size_t kMaxOutput = (size_t)INT32_MAX - 64 * 1024;

/* Bytes that can still be stored (the terminator aside). */
size_t room(const out_buf *o)
{
    return o->size > 0 && o->len < o->size - 1 ? o->size - 1 - o->len : 0;
}

void put(out_buf *o, const char *text, size_t n)
{
    size_t r = room(o);
    if (r > 0)
        memcpy(o->buf + o->len, text, n < r ? n : r);
    o->len += n;
}

/* N copies of C: only those that fit are stored, the rest are counted. */
void put_repeat(out_buf *o, char c, size_t n)
{
    size_t r = room(o);
    if (r > 0)
        memset(o->buf + o->len, c, n < r ? n : r);
    o->len += n;
}

/* Argument sizes as the Windows dialect means them. */
enum arg_size { SZ_INT, SZ_CHAR, SZ_SHORT, SZ_32, SZ_64, SZ_SIZE, SZ_PTRDIFF, SZ_INTMAX, SZ_LDOUBLE, SZ_WIDE, SZ_NARROW };

/* One parsed conversion. */
struct conv_spec {
    char flags[8]; /* each of "-+ #0" at most once */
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

/* Precisions beyond which a conversion only adds zeros.  An integer has at
 * most 22 digits (64 bits in octal); a double at most 1074 digits after the
 * point (2^-1074) and 767 significant ones, a long double 16445 and about
 * 11500; a hexadecimal mantissa 13 (double) or 16 (long double) digits.
 * The caps sit safely above each, so rendering at the cap is exact: no
 * digit that is not a zero is rounded away.  For %f, %e and %g the cap is
 * lowered further to what the value itself needs (exact_precision). */
constexpr int kIntDigitsCap = 64;
constexpr int kFixedCap = 1100, kFixedCapLong = 16500;
constexpr int kSignificantCap = 800, kSignificantCapLong = 11600;
constexpr int kHexDigitsCap = 32;
/* Widths up to this are left to snprintf whole: the padding costs little. */
constexpr int kDirectWidth = 256;
/* Enough for an integer rendered at kIntDigitsCap, a hexadecimal float at
 * kHexDigitsCap, or the exponent of a decimal one. */
constexpr size_t kScratch = 128;

/* Where the zeros beyond a capped precision go. */
enum zeros_at {
    ZEROS_NONE,                /* nowhere: %g drops them, "inf" has no digits */
    ZEROS_END,                 /* at the end: %f, %g in fixed style */
    ZEROS_BEFORE_EXPONENT,     /* before "e+NN": %e, %g in exponent style */
    ZEROS_BEFORE_HEX_EXPONENT, /* before "p+NN": %a */
    ZEROS_BEFORE_DIGITS,       /* before the kIntDigitsCap digits of an integer */
};

/* Builds "%<flags><width>.<precision><length><conv>" for snprintf; a width
 * or precision of -1 is left out. */
void build_format(char *fmt, size_t fmt_size, const conv_spec &cs, long width, int precision,
                  const char *length, char conv)
{
    char w[24] = "", prec[16] = "";
    if (width >= 0)
        snprintf(w, sizeof w, "%ld", width);
    if (precision >= 0)
        snprintf(prec, sizeof prec, ".%d", precision);
    snprintf(fmt, fmt_size, "%%%.*s%s%s%s%c", cs.nflags, cs.flags, w, prec, length, conv);
}

/* snprintf of one normalised conversion into DST (SIZE bytes, may be 0). */
template <typename T>
int render(char *dst, size_t size, const conv_spec &cs, long width, int precision,
           const char *length, char conv, T value)
{
    char fmt[64];
    build_format(fmt, sizeof fmt, cs, width, precision, length, conv);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return snprintf(size ? dst : nullptr, size, fmt, value);
#pragma GCC diagnostic pop
}

/* Renders straight into the destination what fits of it; returns the
 * rendered length (which may exceed what was stored). */
template <typename T>
int render_into(out_buf *o, const conv_spec &cs, long width, int precision, const char *length,
                char conv, T value)
{
    size_t r = room(o);
    return render(r ? o->buf + o->len : nullptr, r ? r + 1 : 0, cs, width, precision, length,
                  conv, value);
}

/* The exponent part ("e+308", "E-05") of a finite float as %e shows it at
 * any precision that rounds nothing away.  Forty digits are enough: no
 * double or long double is that close to a power of ten, so rounding there
 * never moves the exponent. */
template <typename T>
int exponent_text(char *out, size_t size, bool upper, const char *length, T value)
{
    conv_spec plain{};
    char text[kScratch];
    int n = render(text, sizeof text, plain, -1, 40, length, upper ? 'E' : 'e', value);
    const char *e = n > 0 && (size_t)n < sizeof text ? strrchr(text, upper ? 'E' : 'e') : nullptr;
    if (!e)
        return -1;
    return snprintf(out, size, "%s", e);
}

/* The tail of TEXT that the capped-away zeros go in front of. */
const char *zeros_tail(const char *text, size_t n, zeros_at where)
{
    if (where == ZEROS_BEFORE_DIGITS)
        return n >= (size_t)kIntDigitsCap ? text + n - kIntDigitsCap : nullptr;
    if (where == ZEROS_BEFORE_HEX_EXPONENT)
        return strpbrk(text, "pP");
    return nullptr;
}

/* One numeric conversion.  CAP is the precision beyond which only zeros
 * follow, and WHERE says where they go; what lies beyond the destination's
 * end is counted, never rendered. */
template <typename T>
void put_converted(out_buf *o, const conv_spec &cs, const char *length, char conv, T value,
                   int cap, zeros_at where)
{
    int precision = cs.precision;
    size_t zeros = 0;
    if (cap > 0 && precision > cap) {
        if (where != ZEROS_NONE)
            zeros = (size_t)(precision - cap);
        precision = cap;
    }
    if (zeros == 0 && cs.width <= kDirectWidth) {
        int n = render_into(o, cs, cs.width, precision, length, conv, value);
        if (n > 0)
            o->len += (size_t)n;
        return;
    }

    /* The piece without its width, and the part that follows the zeros. */
    char scratch[kScratch], tail[kScratch] = "";
    int core = render(scratch, sizeof scratch, cs, -1, precision, length, conv, value);
    if (core < 0)
        return;
    size_t tail_len = 0;
    if (zeros > 0 && where == ZEROS_BEFORE_EXPONENT) {
        int n = exponent_text(tail, sizeof tail, conv == 'E' || conv == 'G', length, value);
        if (n < 0)
            return;
        tail_len = (size_t)n;
    } else if (zeros > 0 && where != ZEROS_END) {
        const char *t = (size_t)core < sizeof scratch ? zeros_tail(scratch, (size_t)core, where) : nullptr;
        if (!t)
            return;
        tail_len = strlen(t);
        memcpy(tail, t, tail_len + 1);
    }
    size_t full = (size_t)core + zeros;
    size_t pad = cs.width > 0 && (size_t)cs.width > full ? (size_t)cs.width - full : 0;
    if (zeros == 0) {
        /* Only the width is large: render it cut to what can be seen. */
        size_t seen = pad < room(o) ? pad : room(o);
        render_into(o, cs, (long)((size_t)core + seen), precision, length, conv, value);
        o->len += full + pad;
        return;
    }
    /* Padding, then the piece up to where the zeros go (snprintf places a
     * '0' flag's zeros after the sign itself), the zeros, the tail. */
    size_t start = o->len;
    if (cs.left) {
        render_into(o, cs, -1, precision, length, conv, value);
        o->len = start + (size_t)core - tail_len;
    } else {
        size_t seen = pad < room(o) ? pad : room(o);
        render_into(o, cs, (long)((size_t)core + seen), precision, length, conv, value);
        o->len = start + pad + (size_t)core - tail_len;
    }
    put_repeat(o, '0', zeros);
    put(o, tail, tail_len);
    if (cs.left)
        put_repeat(o, ' ', pad);
}

/* One argument, fetched by the type its conversion names in this dialect. */
enum arg_kind { ARG_NONE, ARG_SIGNED, ARG_UNSIGNED, ARG_DOUBLE, ARG_LDOUBLE, ARG_CHAR, ARG_WCHAR,
                ARG_NARROW, ARG_WIDE, ARG_POINTER };
struct conv_arg {
    arg_kind kind = ARG_NONE;
    long long i = 0;
    unsigned long long u = 0; /* also the character of ARG_CHAR and ARG_WCHAR */
    double d = 0;
    long double ld = 0;
    const char *s = nullptr;
    const uint16_t *w = nullptr;
    void *p = nullptr;
};

long long fetch_signed(const conv_spec &cs, va_list *ap)
{
    switch (cs.size) {
    case SZ_CHAR: return (signed char)va_arg(*ap, int);
    case SZ_SHORT: return (short)va_arg(*ap, int);
    case SZ_64: return va_arg(*ap, long long);
    case SZ_SIZE: return (long long)va_arg(*ap, ptrdiff_t); /* signed size_t */
    case SZ_PTRDIFF: return va_arg(*ap, ptrdiff_t);
    case SZ_INTMAX: return va_arg(*ap, intmax_t);
    default: return va_arg(*ap, int); /* int and the 32-bit long */
    }
}

unsigned long long fetch_unsigned(const conv_spec &cs, va_list *ap)
{
    switch (cs.size) {
    case SZ_CHAR: return (unsigned char)va_arg(*ap, unsigned);
    case SZ_SHORT: return (unsigned short)va_arg(*ap, unsigned);
    case SZ_64: return va_arg(*ap, unsigned long long);
    case SZ_SIZE: return va_arg(*ap, size_t);
    case SZ_PTRDIFF: return (unsigned long long)va_arg(*ap, ptrdiff_t);
    case SZ_INTMAX: return va_arg(*ap, uintmax_t);
    default: return va_arg(*ap, unsigned); /* unsigned and the 32-bit long */
    }
}

/* Takes what conversion CONV consumes; ARG_NONE for '%', an unknown
 * conversion and an unfinished one, which take nothing, and for %n, whose
 * pointer is consumed and never written through (not in a log line). */
conv_arg fetch_arg(char conv, const conv_spec &cs, va_list *ap)
{
    conv_arg a;
    switch (conv) {
    case 'd':
    case 'i': a.kind = ARG_SIGNED; a.i = fetch_signed(cs, ap); break;
    case 'u':
    case 'x':
    case 'X':
    case 'o': a.kind = ARG_UNSIGNED; a.u = fetch_unsigned(cs, ap); break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (cs.size == SZ_LDOUBLE) {
            a.kind = ARG_LDOUBLE;
            a.ld = va_arg(*ap, long double);
        } else {
            a.kind = ARG_DOUBLE;
            a.d = va_arg(*ap, double);
        }
        break;
    case 'c':
    case 'C':
        /* %lc and %wc are wide, %C is wide unless %hC */
        if (conv == 'c' ? cs.size == SZ_32 : cs.size != SZ_SHORT) {
            a.kind = ARG_WCHAR;
            a.u = (uint16_t)va_arg(*ap, unsigned);
        } else {
            a.kind = ARG_CHAR;
            a.u = (unsigned char)(char)va_arg(*ap, int);
        }
        break;
    case 's':
    case 'S':
        /* %ls is wide, %S is wide unless %hS */
        if (conv == 's' ? cs.size == SZ_32 : cs.size != SZ_SHORT) {
            a.kind = ARG_WIDE;
            a.w = va_arg(*ap, const uint16_t *);
        } else {
            a.kind = ARG_NARROW;
            a.s = va_arg(*ap, const char *);
        }
        break;
    case 'p': a.kind = ARG_POINTER; a.p = va_arg(*ap, void *); break;
    case 'n': (void)va_arg(*ap, void *); break;
    default: break;
    }
    return a;
}

/* %g keeps its trailing zeros only with '#'; it then shows them in the
 * exponent style when the exponent is below -4 (at a precision this large
 * the other reason for that style, an exponent at or above the precision,
 * cannot hold). */
template <typename T>
zeros_at g_zeros_at(const conv_spec &cs, const char *length, T value)
{
    if (!memchr(cs.flags, '#', (size_t)cs.nflags))
        return ZEROS_NONE;
    char e[kScratch];
    if (exponent_text(e, sizeof e, false, length, value) < 0)
        return ZEROS_NONE;
    return strtol(e + 1, nullptr, 10) < -4 ? ZEROS_BEFORE_EXPONENT : ZEROS_END;
}

/* The precision at which %f (FIXED) or %e and %g show every digit of VALUE
 * that is not a zero, usually far below the caps above.  VALUE is M * 2^-k
 * with M below 2^bits, so it has at most k digits after the point, and at
 * most the digits of M * 5^k (k > 0) or of M * 2^-k (k <= 0) in all. */
template <typename T>
int exact_precision(T value, bool fixed, int bits)
{
    int e = 0;
    std::frexp(value, &e);
    long k = (long)bits - e;
    if (fixed)
        return k > 0 ? (int)k + 1 : 1;
    double digits = k > 0 ? 0.30103 * bits + 0.69898 * (double)k : 0.30103 * (double)(bits - k);
    return (int)digits + 3;
}

template <typename T>
void put_floating(out_buf *o, const conv_spec &cs, const char *length, char conv, T value,
                  bool is_long)
{
    int bits = is_long ? LDBL_MANT_DIG : DBL_MANT_DIG;
    bool finite = std::isfinite(value);
    int cap;
    zeros_at where;
    switch (conv) {
    case 'f':
    case 'F':
        cap = is_long ? kFixedCapLong : kFixedCap, where = ZEROS_END;
        if (finite && cs.precision > 0)
            cap = std::min(cap, exact_precision(value, true, bits));
        break;
    case 'a':
    case 'A': cap = kHexDigitsCap, where = ZEROS_BEFORE_HEX_EXPONENT; break;
    default: /* e, E, g, G */
        cap = is_long ? kSignificantCapLong : kSignificantCap;
        if (finite && cs.precision > 0)
            cap = std::min(cap, exact_precision(value, false, bits));
        if (conv == 'e' || conv == 'E')
            where = ZEROS_BEFORE_EXPONENT;
        else
            where = cs.precision > cap ? g_zeros_at(cs, length, value) : ZEROS_NONE;
        break;
    }
    if (!finite)
        where = ZEROS_NONE; /* "inf" and "nan" ignore the precision */
    put_converted(o, cs, length, conv, value, cap, where);
}

/* %p is rendered here, not by the C library, so that a log line reads the
 * same on every system: "0x" and the lowercase hexadecimal digits (at
 * least the precision's count of them), after a '+' or ' ' flag's sign,
 * padded to the width (with zeros after the "0x" for a '0' flag without a
 * precision); a null pointer is "(nil)", padded with blanks.  That is glibc's form;
 * the Windows C library would write sixteen uppercase digits. */
void put_pointer(out_buf *o, const conv_spec &cs, void *p)
{
    if (!p) {
        put_padded(o, cs, "(nil)", 5);
        return;
    }
    char hex[2 * sizeof(uintptr_t) + 1];
    int digits = snprintf(hex, sizeof hex, "%llx", (unsigned long long)(uintptr_t)p);
    const char *sign = memchr(cs.flags, '+', (size_t)cs.nflags)   ? "+"
                       : memchr(cs.flags, ' ', (size_t)cs.nflags) ? " "
                                                                  : "";
    size_t zeros = cs.precision > digits ? (size_t)(cs.precision - digits) : 0;
    size_t length = strlen(sign) + 2 + zeros + (size_t)digits;
    size_t pad = cs.width > 0 && (size_t)cs.width > length ? (size_t)cs.width - length : 0;
    /* A '0' flag pads with zeros after the "0x", unless a precision or a
     * '-' flag says otherwise, as for the integers. */
    if (pad && !cs.left && cs.precision < 0 && memchr(cs.flags, '0', (size_t)cs.nflags))
        zeros += pad, pad = 0;
    if (!cs.left)
        put_repeat(o, ' ', pad);
    put(o, sign, strlen(sign));
    put(o, "0x", 2);
    put_repeat(o, '0', zeros);
    put(o, hex, (size_t)digits);
    if (cs.left)
        put_repeat(o, ' ', pad);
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

void put_char(out_buf *o, const conv_spec &cs, const conv_arg &a)
{
    if (a.kind == ARG_WCHAR) {
        uint16_t w[2] = {(uint16_t)a.u, 0};
        std::string s = w[0] ? utf16_to_utf8(w, 1) : std::string(1, '\0');
        put_padded(o, cs, s.data(), s.size());
    } else {
        char c = (char)a.u;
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
    /* Each flag is kept once: a repeat means nothing more, and keeping
     * every one would let a run of repeats crowd a later, different flag
     * out of cs->flags.  So at most the five flags and nothing else. */
    while (*p && strchr("-+ #0", *p)) {
        if (*p == '-')
            cs->left = true;
        if (!memchr(cs->flags, *p, (size_t)cs->nflags))
            cs->flags[cs->nflags++] = *p;
        p++;
    }
    if (*p == '*') {
        int w = va_arg(*ap, int);
        if (w < 0) { /* a negative width means left alignment */
            cs->left = true;
            if (!memchr(cs->flags, '-', (size_t)cs->nflags))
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

/* The decimal digits of V, and a '-' before them when NEGATIVE. */
void put_plain_decimal(out_buf *o, unsigned long long v, bool negative)
{
    char digits[24];
    char *end = digits + sizeof digits, *p = end;
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (negative)
        *--p = '-';
    put(o, p, (size_t)(end - p));
}

/* Prints one fetched argument of the conversion at C.  A decimal integer
 * without flags, width or precision, the most common conversion of all, is
 * rendered here rather than through snprintf. */
void put_arg(out_buf *o, const conv_spec &cs, char conv, const conv_arg &a)
{
    const bool plain = cs.nflags == 0 && cs.width < 0 && cs.precision < 0;
    if (plain && a.kind == ARG_SIGNED && (conv == 'd' || conv == 'i')) {
        unsigned long long magnitude = a.i < 0 ? 0ull - (unsigned long long)a.i : (unsigned long long)a.i;
        put_plain_decimal(o, magnitude, a.i < 0);
        return;
    }
    if (plain && a.kind == ARG_UNSIGNED && conv == 'u') {
        put_plain_decimal(o, a.u, false);
        return;
    }
    switch (a.kind) {
    case ARG_SIGNED: put_converted(o, cs, "ll", conv, a.i, kIntDigitsCap, ZEROS_BEFORE_DIGITS); break;
    case ARG_UNSIGNED: put_converted(o, cs, "ll", conv, a.u, kIntDigitsCap, ZEROS_BEFORE_DIGITS); break;
    case ARG_DOUBLE: put_floating(o, cs, "", conv, a.d, false); break;
    case ARG_LDOUBLE: put_floating(o, cs, "L", conv, a.ld, true); break;
    case ARG_CHAR:
    case ARG_WCHAR: put_char(o, cs, a); break;
    case ARG_NARROW: put_narrow_text(o, cs, a.s); break;
    case ARG_WIDE: put_wide_text(o, cs, a.w); break;
    case ARG_POINTER: put_pointer(o, cs, a.p); break;
    case ARG_NONE: break;
    }
}

/* 64 bits are enough to tell two log lines apart.  Texts go in byte by
 * byte (FNV-1a), single values in one multiply-and-fold step. */
struct digest {
    uint64_t h = 14695981039346656037ull;
    void add(const void *data, size_t n)
    {
        const unsigned char *b = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    }
    void add_word(uint64_t v)
    {
        h = (h ^ v) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    template <typename T> void add_value(T v)
    {
        static_assert(sizeof(T) <= sizeof(uint64_t));
        uint64_t w = 0;
        memcpy(&w, &v, sizeof v);
        add_word(w);
    }
};

/* Adds what put_arg would print, in terms of its inputs: the value, or the
 * characters of a text as far as the precision lets it be read. */
void digest_arg(digest *d, const conv_spec &cs, const conv_arg &a)
{
    d->add_value((int)a.kind);
    switch (a.kind) {
    case ARG_SIGNED: d->add_value(a.i); break;
    case ARG_UNSIGNED:
    case ARG_CHAR:
    case ARG_WCHAR: d->add_value(a.u); break;
    case ARG_DOUBLE: d->add_value(a.d); break;
    case ARG_LDOUBLE: {
        /* Its padding bytes are undefined: the value and what a double
         * loses of it instead. */
        double head = (double)a.ld;
        d->add_value(head);
        d->add_value((double)(a.ld - (long double)head));
        break;
    }
    case ARG_NARROW:
        if (a.s)
            d->add(a.s, cs.precision >= 0 ? strnlen(a.s, (size_t)cs.precision) : strlen(a.s));
        else
            d->add_value(0xFFu);
        break;
    case ARG_WIDE:
        if (a.w) {
            for (long i = 0; (cs.precision < 0 || i < cs.precision) && a.w[i] != 0; i++)
                d->add_value(a.w[i]);
        } else {
            d->add_value(0xFFu);
        }
        break;
    case ARG_POINTER: d->add_value(a.p); break;
    case ARG_NONE: break;
    }
}

/* The walk shared by printing and digesting: literal runs and conversions
 * in order, each conversion parsed and its argument fetched once. */
template <typename Literal, typename Conversion>
void walk_format(const char *format, va_list *ap, Literal literal, Conversion conversion)
{
    const char *p = format ? format : "(null)";
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            literal(p, strlen(p));
            break;
        }
        literal(p, (size_t)(pct - p));
        conv_spec cs;
        const char *c = parse_spec(pct + 1, &cs, ap);
        conversion(pct, c, cs, fetch_arg(*c, cs, ap));
        /* A format ending inside a conversion ends here. */
        p = *c ? c + 1 : c;
    }
}

} // namespace

extern "C" int tav_vformat(char *buffer, size_t size, const char *format, va_list ap_in)
{
    out_buf o = {buffer, buffer ? (size < kMaxOutput ? size : kMaxOutput) : 0, 0};
    va_list ap;
    va_copy(ap, ap_in);
    walk_format(
        format, &ap, [&](const char *text, size_t n) { put(&o, text, n); },
        [&](const char *pct, const char *c, const conv_spec &cs, const conv_arg &a) {
            if (a.kind != ARG_NONE)
                put_arg(&o, cs, *c, a);
            else if (*c == '%')
                put(&o, "%", 1);
            else if (*c == '\0')
                /* A format ending in a lone '%' (or an unfinished
                 * conversion) prints what was there. */
                put(&o, pct, (size_t)(c - pct));
            else if (*c != 'n')
                /* An unknown conversion prints as written and takes no
                 * argument. */
                put(&o, pct, (size_t)(c + 1 - pct));
        });
    va_end(ap);
    if (o.size > 0)
        o.buf[o.len < o.size - 1 ? o.len : o.size - 1] = '\0';
    return o.len > (size_t)INT32_MAX ? INT32_MAX : (int)o.len;
}

extern "C" uint64_t tav_vdigest(const char *format, va_list ap_in)
{
    /* The format is taken by its address: the same string object prints
     * the same literal text, and its characters need not be read twice.
     * The width and precision go in because a '*' takes them from the
     * arguments. */
    digest d;
    d.add_value(format);
    va_list ap;
    va_copy(ap, ap_in);
    walk_format(
        format, &ap, [](const char *, size_t) {},
        [&](const char *, const char *, const conv_spec &cs, const conv_arg &a) {
            d.add_value(cs.width);
            d.add_value(cs.precision);
            digest_arg(&d, cs, a);
        });
    va_end(ap);
    return d.h;
}

extern "C" int str_snprintf(char *buffer, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = tav_vformat(buffer, size, format, ap);
    va_end(ap);
    return n;
}
