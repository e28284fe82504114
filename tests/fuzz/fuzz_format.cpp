/*
 * fuzz_format.cpp - the bounded formatter (agent/tavbase/tavbase_format.cpp)
 * through str_snprintf, with a format and arguments taken from the input.
 *
 * A conversion reads its argument by a type that only the format says, so
 * handing a format from the input to a fixed argument list would read
 * arguments that were never passed.  This target therefore reads the
 * format the way the formatter's dialect does (flags, '*' or digits for
 * width and precision, the length, the conversion) and cuts it into
 * pieces of one conversion each with the literal text before it; each
 * piece is formatted by its own call that passes exactly the arguments it
 * takes, each of the type the dialect fetches.
 *
 * Input: one byte for the destination's size, two for the format's length,
 * the format, then the bytes the argument values are taken from.
 *
 * Beyond the sanitizers' checks (the destination is a heap block of
 * exactly its size, a text printed with a precision is an unterminated
 * block of exactly that many characters, %n's target must stay untouched),
 * each piece is compared with the C library's snprintf wherever the dialect
 * means what C means and the width and precision are small enough for
 * snprintf to render cheaply: the same length, the same stored bytes.
 */
#include <float.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

/* Widths and precisions up to this are compared with the C library. */
constexpr int kReferenceMax = 4096;
/* The longest text argument taken from the input, in characters. */
constexpr size_t kMaxText = 300;

/* The argument a conversion fetches, by the dialect's rules. */
enum arg_type {
    A_NONE, A_INT, A_UNSIGNED, A_PTRDIFF, A_SIZE, A_INTMAX, A_UINTMAX, A_LLONG, A_ULLONG,
    A_DOUBLE, A_LDOUBLE, A_NARROW, A_WIDE, A_POINTER, A_COUNT_POINTER,
};

/* Lengths as the dialect reads them. */
enum length_kind { L_NONE, L_HH, L_H, L_32, L_64, L_SIZE, L_PTRDIFF, L_INTMAX, L_LDOUBLE };

struct piece {
    std::string text; /* literal text, then at most one conversion */
    bool has_conv = false;
    char conv = 0;
    std::string flags;
    bool star_width = false, star_precision = false;
    int width = -1, precision = -1; /* digits written in the format; -1 none */
    length_kind length = L_NONE;
    arg_type type = A_NONE;
};

/* The argument values of one piece. */
struct piece_args {
    int star_width = 0, star_precision = 0;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    long double ld = 0;
    /* A text argument in a heap block of exactly its size: terminated,
     * or counted by the precision. */
    void *text_block = nullptr;
    bool null_text = false;
    void *pointer = nullptr;
    int *count_target = nullptr;
};

int saturating_digits(const char *&p)
{
    int v = 0;
    while (*p >= '0' && *p <= '9') {
        int d = *p++ - '0';
        v = v > (INT32_MAX - d) / 10 ? INT32_MAX : v * 10 + d;
    }
    return v;
}

length_kind read_length(const char *&p)
{
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4')
        return p += 3, L_64;
    if (p[0] == 'I' && p[1] == '3' && p[2] == '2')
        return p += 3, L_32;
    if (p[0] == 'I')
        return p += 1, L_SIZE;
    if (p[0] == 'l' && p[1] == 'l')
        return p += 2, L_64;
    if (p[0] == 'h' && p[1] == 'h')
        return p += 2, L_HH;
    switch (*p) {
    case 'l':
    case 'w': return p++, L_32;
    case 'h': return p++, L_H;
    case 'z': return p++, L_SIZE;
    case 't': return p++, L_PTRDIFF;
    case 'j': return p++, L_INTMAX;
    case 'L': return p++, L_LDOUBLE;
    default: return L_NONE;
    }
}

arg_type type_of(char conv, length_kind len)
{
    switch (conv) {
    case 'd':
    case 'i':
        switch (len) {
        case L_64: return A_LLONG;
        case L_SIZE:
        case L_PTRDIFF: return A_PTRDIFF;
        case L_INTMAX: return A_INTMAX;
        default: return A_INT;
        }
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        switch (len) {
        case L_64: return A_ULLONG;
        case L_SIZE: return A_SIZE;
        case L_PTRDIFF: return A_PTRDIFF;
        case L_INTMAX: return A_UINTMAX;
        default: return A_UNSIGNED;
        }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        return len == L_LDOUBLE ? A_LDOUBLE : A_DOUBLE;
    case 'c': return len == L_32 ? A_UNSIGNED : A_INT;
    case 'C': return len != L_H ? A_UNSIGNED : A_INT;
    case 's': return len == L_32 ? A_WIDE : A_NARROW;
    case 'S': return len != L_H ? A_WIDE : A_NARROW;
    case 'p': return A_POINTER;
    case 'n': return A_COUNT_POINTER;
    default: return A_NONE;
    }
}

/* Cuts FORMAT into pieces of at most one conversion each. */
std::vector<piece> cut_format(const char *format)
{
    std::vector<piece> pieces;
    const char *p = format;
    while (*p) {
        piece pc;
        const char *pct = strchr(p, '%');
        if (!pct) {
            pc.text = p;
            pieces.push_back(pc);
            break;
        }
        const char *q = pct + 1;
        while (*q && strchr("-+ #0", *q))
            pc.flags += *q++;
        if (*q == '*')
            pc.star_width = true, q++;
        else if (*q >= '0' && *q <= '9')
            pc.width = saturating_digits(q);
        if (*q == '.') {
            q++;
            if (*q == '*')
                pc.star_precision = true, q++;
            else
                pc.precision = saturating_digits(q);
        }
        pc.length = read_length(q);
        pc.has_conv = true;
        pc.conv = *q;
        pc.type = type_of(*q, pc.length);
        const char *end = *q ? q + 1 : q;
        pc.text.assign(p, (size_t)(end - p));
        pieces.push_back(pc);
        p = end;
    }
    return pieces;
}

/* The precision in force: written, from a '*' (negative means none), or none. */
int precision_of(const piece &pc, const piece_args &a)
{
    if (pc.star_precision)
        return a.star_precision < 0 ? -1 : a.star_precision;
    return pc.precision;
}

/* An x87 extended value from ten bytes, made a valid encoding: the
 * explicit integer bit is set exactly when the exponent is not zero. */
long double take_long_double(fuzz_reader &in)
{
    unsigned char b[16] = {};
    in.bytes(b, 10);
    bool exponent_zero = b[8] == 0 && (b[9] & 0x7F) == 0;
    if (exponent_zero)
        b[7] &= 0x7F;
    else
        b[7] |= 0x80;
    long double v;
    static_assert(sizeof v >= 10);
    memcpy(&v, b, sizeof v);
    return v;
}

/* A text of up to kMaxText characters.  Printed with a precision that it
 * reaches, it is handed over as exactly that many characters and no
 * terminator, which the formatter must not read past. */
template <typename Ch> void *take_text(fuzz_reader &in, int precision)
{
    size_t len = in.byte() % (kMaxText + 1);
    std::vector<Ch> text;
    for (size_t i = 0; i < len; i++)
        text.push_back(sizeof(Ch) == 1 ? (Ch)in.byte() : (Ch)in.take<uint16_t>());
    /* A NUL in the text ends it, as it would for any caller. */
    if (precision >= 0 && (size_t)precision <= len)
        text.resize((size_t)precision);
    else
        text.push_back(0);
    void *block = malloc(text.size() * sizeof(Ch)); /* a block of 0 bytes is still a block */
    FUZZ_CHECK(block != nullptr);
    if (!text.empty())
        memcpy(block, text.data(), text.size() * sizeof(Ch));
    return block;
}

piece_args take_args(const piece &pc, fuzz_reader &in, int *count_target)
{
    piece_args a;
    if (pc.star_width)
        a.star_width = in.take<int>();
    if (pc.star_precision)
        a.star_precision = in.take<int>();
    switch (pc.type) {
    case A_INT:
    case A_PTRDIFF:
    case A_INTMAX:
    case A_LLONG: a.i = in.take<long long>(); break;
    case A_UNSIGNED:
    case A_SIZE:
    case A_UINTMAX:
    case A_ULLONG: a.u = in.take<unsigned long long>(); break;
    case A_DOUBLE: a.d = in.take<double>(); break;
    case A_LDOUBLE: a.ld = take_long_double(in); break;
    case A_NARROW:
    case A_WIDE:
        a.null_text = (in.byte() & 0x0F) == 0;
        if (pc.type == A_NARROW)
            a.text_block = take_text<char>(in, precision_of(pc, a));
        else
            a.text_block = take_text<uint16_t>(in, precision_of(pc, a));
        break;
    case A_POINTER: a.pointer = reinterpret_cast<void *>(in.take<uintptr_t>()); break;
    case A_COUNT_POINTER: a.count_target = count_target; break;
    case A_NONE: break;
    }
    return a;
}

/* Calls F with the piece's leading '*' values and then its argument, each
 * of the type its conversion fetches. */
template <typename F, typename... Lead>
int with_value(const piece &pc, const piece_args &a, F &f, Lead... lead)
{
    const char *narrow = a.null_text ? nullptr : static_cast<const char *>(a.text_block);
    const uint16_t *wide = a.null_text ? nullptr : static_cast<const uint16_t *>(a.text_block);
    switch (pc.type) {
    case A_NONE: return f(lead...);
    case A_INT: return f(lead..., (int)a.i);
    case A_UNSIGNED: return f(lead..., (unsigned)a.u);
    case A_PTRDIFF: return f(lead..., (ptrdiff_t)a.i);
    case A_SIZE: return f(lead..., (size_t)a.u);
    case A_INTMAX: return f(lead..., (intmax_t)a.i);
    case A_UINTMAX: return f(lead..., (uintmax_t)a.u);
    case A_LLONG: return f(lead..., (long long)a.i);
    case A_ULLONG: return f(lead..., (unsigned long long)a.u);
    case A_DOUBLE: return f(lead..., a.d);
    case A_LDOUBLE: return f(lead..., a.ld);
    case A_NARROW: return f(lead..., narrow);
    case A_WIDE: return f(lead..., wide);
    case A_POINTER: return f(lead..., a.pointer);
    case A_COUNT_POINTER: return f(lead..., static_cast<void *>(a.count_target)); /* read as void * */
    }
    return -1;
}

template <typename F> int with_args(const piece &pc, const piece_args &a, F &&f)
{
    if (pc.star_width && pc.star_precision)
        return with_value(pc, a, f, a.star_width, a.star_precision);
    if (pc.star_width)
        return with_value(pc, a, f, a.star_width);
    if (pc.star_precision)
        return with_value(pc, a, f, a.star_precision);
    return with_value(pc, a, f);
}

uint64_t digest_of(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    uint64_t d = tav_vdigest(format, ap);
    va_end(ap);
    return d;
}

/* The C library's length modifier for the piece, or null when the dialect
 * and C mean different things (the 32-bit long aside, which is plain int). */
const char *c_length(const piece &pc)
{
    bool floating = strchr("fFeEgGaA", pc.conv) != nullptr;
    if (floating)
        return pc.length == L_LDOUBLE ? "L" : "";
    if (strchr("cspC", pc.conv))
        return "";
    switch (pc.length) {
    case L_NONE:
    case L_32:
    case L_LDOUBLE: return "";
    case L_HH: return "hh";
    case L_H: return "h";
    case L_64: return "ll";
    case L_SIZE: return "z";
    case L_PTRDIFF: return "t";
    case L_INTMAX: return "j";
    }
    return nullptr;
}

/* The same piece as a C format, or "" when there is no C equivalent to
 * compare with. */
std::string c_format(const piece &pc, const piece_args &a)
{
    if (!pc.has_conv || pc.conv == '\0' || !strchr("diuxXofFeEgGaAcsp", pc.conv))
        return "";
    if ((pc.conv == 'c' && pc.type != A_INT) || (pc.conv == 's' && (pc.type != A_NARROW || a.null_text)))
        return "";
    int width = pc.star_width ? a.star_width : pc.width;
    int precision = precision_of(pc, a);
    if (width < -kReferenceMax || width > kReferenceMax || precision > kReferenceMax)
        return "";
    std::string f = pc.text.substr(0, pc.text.find('%')); /* the literal part */
    f += '%' + pc.flags;
    if (pc.star_width)
        f += '*';
    else if (pc.width >= 0)
        f += std::to_string(pc.width);
    if (pc.star_precision)
        f += ".*";
    else if (pc.precision >= 0)
        f += "." + std::to_string(pc.precision);
    f += c_length(pc);
    f += pc.conv;
    return f;
}

void check_piece(const piece &pc, fuzz_reader &in, size_t size, bool null_buffer)
{
    int count_target = 0x5A5A5A5A;
    piece_args a = take_args(pc, in, &count_target);
    /* Exactly SIZE bytes (a block of 0 for size 0), so a byte stored past
     * the end is caught. */
    char *buf = null_buffer ? nullptr : static_cast<char *>(malloc(size));
    FUZZ_CHECK(null_buffer || buf != nullptr);
    size_t cap = null_buffer ? 0 : size;
    int n = with_args(pc, a, [&](auto... v) { return str_snprintf(buf, cap, pc.text.c_str(), v...); });
    FUZZ_CHECK(n >= 0);
    FUZZ_CHECK(count_target == 0x5A5A5A5A); /* %n writes nothing */
    if (cap > 0)
        FUZZ_CHECK(buf[(size_t)n < cap - 1 ? (size_t)n : cap - 1] == '\0');

    /* The digest walks the same arguments without printing. */
    (void)with_args(pc, a, [&](auto... v) { return (int)(digest_of(pc.text.c_str(), v...) & 1); });

    std::string cf = c_format(pc, a);
    if (!cf.empty()) {
        /* The sanitizer's own check of snprintf's arguments reads a byte
         * of a text printed at precision 0 (the C library reads none), so
         * the reference gets the text with a terminator after it. */
        piece_args ra = a;
        std::string terminated;
        if (pc.type == A_NARROW && !a.null_text) {
            int prec = precision_of(pc, a);
            const char *t = static_cast<const char *>(a.text_block);
            terminated = prec >= 0 ? std::string(t, strnlen(t, (size_t)prec)) : std::string(t);
            ra.text_block = terminated.data();
        }
        /* The literal text, the widest padding, the longest number. */
        static char ref[65536 + 2 * kReferenceMax + LDBL_MAX_10_EXP + 64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        int want = with_args(pc, ra, [&](auto... v) { return snprintf(ref, sizeof ref, cf.c_str(), v...); });
#pragma GCC diagnostic pop
        if (want >= 0 && (size_t)want < sizeof ref) {
            size_t stored = cap == 0 ? 0 : ((size_t)n < cap - 1 ? (size_t)n : cap - 1);
            bool same = n == want && (stored == 0 || memcmp(buf, ref, stored) == 0);
            if (!same)
                fprintf(stderr, "format \"%s\" into %zu bytes: %d bytes \"%.*s\"; "
                                "the C library's \"%s\": %d bytes \"%s\"\n",
                        pc.text.c_str(), cap, n, (int)stored, buf ? buf : "", cf.c_str(), want, ref);
            FUZZ_CHECK(same);
        }
    }
    free(a.text_block);
    free(buf);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_reader in{data, size};
    uint8_t size_byte = in.byte();
    /* Mostly small destinations, where cutting matters; 254 is a null
     * destination of size 0, 255 a large one. */
    bool null_buffer = size_byte == 254;
    size_t dest = size_byte == 255 ? 65536 : null_buffer ? 0 : size_byte;
    size_t format_len = in.take<uint16_t>();
    std::string format = in.text(format_len);
    format.resize(strnlen(format.c_str(), format.size()));
    for (const piece &pc : cut_format(format.c_str()))
        check_piece(pc, in, dest, null_buffer);
    return 0;
}
