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
 * The same walk also yields a digest of the text a format and its arguments
 * would print, without printing it: the log compares digests to recognise a
 * repeated line at the cost of reading the arguments only.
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

/* Prints one fetched argument of the conversion at C. */
void put_arg(out_buf *o, const conv_spec &cs, char conv, const conv_arg &a)
{
    switch (a.kind) {
    case ARG_SIGNED: put_converted(o, cs, "ll", conv, a.i); break;
    case ARG_UNSIGNED: put_converted(o, cs, "ll", conv, a.u); break;
    case ARG_DOUBLE: put_converted(o, cs, "", conv, a.d); break;
    case ARG_LDOUBLE: put_converted(o, cs, "L", conv, a.ld); break;
    case ARG_CHAR:
    case ARG_WCHAR: put_char(o, cs, a); break;
    case ARG_NARROW: put_narrow_text(o, cs, a.s); break;
    case ARG_WIDE: put_wide_text(o, cs, a.w); break;
    case ARG_POINTER: put_converted(o, cs, "", 'p', a.p); break;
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
    out_buf o = {buffer, buffer ? size : 0, 0};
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
