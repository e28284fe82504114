/*
 * tavbase_json.cpp - cJSON trees that live in caller-supplied buffers.
 *
 * Reports are built in static buffers that every report reuses, so nothing
 * of a report tree may come from the heap.  cJSON allocates through global
 * hooks; ours put a small header in front of every allocation naming its
 * owner: a buffer, or null for the heap.  Which one serves a malloc is
 * decided by a thread-local "allocating buffer" that is set only for the
 * duration of one creation call on that thread; a global "last used buffer"
 * would put the nodes of one tree into another's buffer as soon as two
 * trees are built interleaved (a report body printed while its envelope is
 * being built).  Freeing a buffer allocation is a no-op: the buffer is
 * reclaimed whole when its root is created afresh.
 *
 * Consequence for every user of cJSON in the process: texts cJSON returns
 * on the heap (cJSON_Print, cJSON_PrintUnformatted) carry the header too
 * and must be released with cJSON_free, not free.
 *
 * Printed texts are valid UTF-8, since a strict JSON reader refuses a
 * whole report over one bad byte (a path or command line of a process may
 * hold any bytes).  Each ill-formed sequence becomes U+FFFD, one per
 * maximal subpart as Unicode recommends (so "\xE2\x82" cut at the end is
 * one, "\xC0\x80" two); overlong forms, surrogates and code points above
 * U+10FFFF are ill-formed.  Valid text is kept byte for byte.
 *
 * U+FFFD is three bytes where the subpart it replaces may be one, so a
 * report whose raw bytes fit its buffers would no longer fit once mended
 * (1 KB paths of bad bytes in every node of a process tree: the body's
 * print ran out of room past seven nodes and the report was lost).  So a
 * mended text is stored with one placeholder byte, 0xFF, per subpart -
 * never longer than the raw text, and a byte no valid UTF-8 holds - and
 * the print turns the placeholders into U+FFFD when the buffer has room
 * for all of them, else into '?' each.  A mended text thus costs no more
 * room than its raw bytes would, and what fits raw is printed.  Stored
 * item texts (valuestring, keys) hold the placeholders; only the printed
 * text is the report.
 */
#include "agent/tavbase/tavbase.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

constexpr uint64_t kBufMagic = 0x7461766a736f6e31ull; /* "tavjson1" */

/* In front of every allocation made through the hooks. */
struct alignas(alignof(max_align_t)) alloc_hdr {
    cjson_buf *owner; /* null: the heap */
    size_t size;
};

} // namespace

/* Sits at the aligned start of a caller's buffer; the arena follows it. */
struct alignas(alignof(max_align_t)) cjson_buf {
    uint64_t magic;
    unsigned char *arena;
    size_t capacity;
    size_t used; /* bytes of the arena handed out; a multiple of the alignment */
    uint64_t generation; /* changes each time the buffer is started afresh */
};

namespace {

constexpr size_t kAlign = alignof(max_align_t);

size_t round_up(size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

/* The buffer that serves allocations of the creation call running on this
 * thread, or null (the heap). */
/* Initial-exec: the library is loaded with the program (or the agent's
 * modules, which need it) and its few thread-local words fit the static
 * TLS space; every allocation of a report reads them. */
#define TAV_TLS thread_local __attribute__((tls_model("initial-exec")))
TAV_TLS cjson_buf *tl_alloc_buf = nullptr;

/* The text the last cJSON_PrintUnformatted2 on this thread returned, and
 * the buffer start it was printed in.  It is valid UTF-8 (its placeholders
 * were resolved), so when it comes back as a string item, as a report's body does as the
 * envelope's message, it need not be measured and checked again. */
TAV_TLS const char *tl_printed = nullptr;
TAV_TLS const cjson_buf *tl_printed_buf = nullptr;
TAV_TLS uint64_t tl_printed_generation = 0;

/* Numbers the starts of buffers, so that a text printed into a buffer
 * since started afresh is never taken for checked. */
std::atomic<uint64_t> g_generations{0};

bool is_last_printed(const char *text)
{
    return text == tl_printed && tl_printed_buf->magic == kBufMagic &&
           tl_printed_buf->generation == tl_printed_generation;
}

/* Raw bytes from a buffer's arena, or null when it is full. */
void *arena_take(cjson_buf *buf, size_t size)
{
    size_t need = round_up(size);
    if (need < size || need > buf->capacity - buf->used)
        return nullptr;
    void *p = buf->arena + buf->used;
    buf->used += need;
    return p;
}

void *hook_malloc(size_t size)
{
    cjson_buf *buf = tl_alloc_buf;
    alloc_hdr *h;
    if (size > SIZE_MAX - sizeof(alloc_hdr))
        return nullptr;
    if (buf)
        h = static_cast<alloc_hdr *>(arena_take(buf, sizeof(alloc_hdr) + size));
    else
        h = static_cast<alloc_hdr *>(malloc(sizeof(alloc_hdr) + size));
    if (!h)
        return nullptr;
    h->owner = buf;
    h->size = size;
    return h + 1;
}

void hook_free(void *p)
{
    if (!p)
        return;
    alloc_hdr *h = static_cast<alloc_hdr *>(p) - 1;
    if (!h->owner)
        free(h);
}

__attribute__((constructor)) void install_cjson_hooks()
{
    cJSON_Hooks hooks = {hook_malloc, hook_free};
    cJSON_InitHooks(&hooks);
}

/* Runs one cJSON creation call with BUF serving its allocations. */
template <typename F>
cJSON *create_in(cjson_buf *buf, F create)
{
    cjson_buf *saved = tl_alloc_buf;
    tl_alloc_buf = buf;
    cJSON *item = create();
    tl_alloc_buf = saved;
    return item;
}

/* Lays a fresh arena header over the buffer; what was in it is forgotten. */
cjson_buf *start_buffer(void *buffer, size_t size)
{
    if (!buffer)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t aligned = (start + kAlign - 1) & ~(uintptr_t)(kAlign - 1);
    size_t lost = aligned - start;
    if (size < lost + sizeof(cjson_buf))
        return nullptr;
    cjson_buf *buf = reinterpret_cast<cjson_buf *>(aligned);
    buf->magic = kBufMagic;
    buf->arena = reinterpret_cast<unsigned char *>(buf + 1);
    buf->capacity = size - lost - sizeof(cjson_buf);
    buf->used = 0;
    buf->generation = g_generations.fetch_add(1, std::memory_order_relaxed) + 1;
    return buf;
}

/* ---- UTF-8 ---- */

/* The replacement character U+FFFD, what a placeholder becomes in print
 * when there is room, and what it becomes when there is not. */
const char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementLen = 3;
constexpr char kPlaceholder = '\xFF';
constexpr char kNarrowReplacement = '?';

/* The length of the well-formed sequence at P (N > 0 bytes left), or 0
 * when there is none; *bad is then the length of the ill-formed maximal
 * subpart there (1 to 3 bytes), which one U+FFFD replaces. */
inline size_t utf8_sequence(const unsigned char *p, size_t n, size_t *bad)
{
    unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    /* The continuation bytes a lead byte needs, and the range of the first
     * one, which rules out overlong forms, surrogates and > U+10FFFF. */
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        need = 1;
    else if (b >= 0xE0 && b <= 0xEF)
        need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4)
        need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else
        need = 0; /* a continuation byte, C0, C1, F5..FF: never a lead */
    size_t i = 1;
    if (need > 0 && i < n && p[i] >= lo && p[i] <= hi) {
        for (i = 2; i <= need && i < n && p[i] >= 0x80 && p[i] <= 0xBF; i++) {
        }
    }
    if (need > 0 && i == need + 1)
        return i;
    *bad = i;
    return 0;
}

/* How many bytes from AT on are ASCII; report texts are mostly that, so
 * they are skipped eight at a time. */
inline size_t ascii_run(const unsigned char *p, size_t at, size_t len)
{
    size_t start = at;
    for (uint64_t w; at + 8 <= len; at += 8) {
        memcpy(&w, p + at, 8);
        if (w & 0x8080808080808080ull)
            break;
    }
    while (at < len && p[at] < 0x80)
        at++;
    return at - start;
}

/* Walks TEXT in order, calling keep(from, n) for each stretch of valid
 * text and bad() for each ill-formed subpart. */
template <typename Keep, typename Bad>
inline void walk_utf8(const char *text, size_t len, Keep keep, Bad bad)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t at = 0, from = 0; /* [from, at) is valid and not yet kept */
    while (at < len) {
        at += ascii_run(p, at, len);
        if (at == len)
            break;
        size_t skip = 0, n = utf8_sequence(p + at, len - at, &skip);
        if (n) {
            at += n;
            continue;
        }
        if (at > from)
            keep(from, at - from);
        bad();
        at += skip;
        from = at;
    }
    if (at > from)
        keep(from, at - from);
}

/* The length of TEXT (LEN bytes) once every ill-formed subpart is a
 * placeholder; at most LEN, and *valid says whether nothing was. */
size_t sanitized_length(const char *text, size_t len, bool *valid)
{
    size_t out = 0;
    bool ok = true;
    walk_utf8(
        text, len, [&](size_t, size_t n) { out += n; },
        [&] {
            out += 1;
            ok = false;
        });
    *valid = ok;
    return out;
}

/* Writes TEXT with each ill-formed subpart a placeholder, and a
 * terminator. */
void write_sanitized(const char *text, size_t len, char *out)
{
    walk_utf8(
        text, len,
        [&](size_t from, size_t n) {
            memcpy(out, text + from, n);
            out += n;
        },
        [&] { *out++ = kPlaceholder; });
    *out = '\0';
}

/* Turns the placeholders of the printed text OUT (LEN bytes, ROOM bytes of
 * buffer from OUT) into U+FFFD when all of them fit, else into '?'; the
 * text's new length. */
size_t resolve_placeholders(char *out, size_t len, size_t room)
{
    char *first = static_cast<char *>(memchr(out, kPlaceholder, len));
    if (!first)
        return len;
    size_t count = 0;
    for (char *p = first; p; p = static_cast<char *>(memchr(p + 1, kPlaceholder, (size_t)(out + len - p - 1))))
        count++;
    size_t grown = len + count * (kReplacementLen - 1);
    if (grown + 1 > room) {
        for (char *p = first; p < out + len; p++)
            if (*p == kPlaceholder)
                *p = kNarrowReplacement;
        return len;
    }
    /* From the end, so that nothing is overwritten before it moved. */
    char *to = out + grown;
    *to = '\0';
    for (char *from = out + len; from > first;) {
        char c = *--from;
        if (c == kPlaceholder) {
            to -= kReplacementLen;
            memcpy(to, kReplacement, kReplacementLen);
        } else {
            *--to = c;
        }
    }
    return grown;
}

/* TEXT as valid UTF-8 in BUF's arena (TEXT itself when it is valid), or
 * null when the arena is full. */
const char *valid_text_in(cjson_buf *buf, const char *text, bool *copied)
{
    if (is_last_printed(text)) {
        *copied = false;
        return text;
    }
    size_t len = strlen(text);
    bool valid;
    size_t out_len = sanitized_length(text, len, &valid);
    *copied = !valid;
    if (valid)
        return text;
    char *copy = static_cast<char *>(arena_take(buf, out_len + 1));
    if (copy)
        write_sanitized(text, len, copy);
    return copy;
}

} // namespace

extern "C" size_t tav_utf8_cut(const char *text, size_t len, size_t max)
{
    if (!text || len <= max)
        return text ? len : 0;
    /* Only the character that starts at most three bytes before the cut can
     * reach across it. */
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t back = 1; back <= 3 && back <= max; back++) {
        size_t at = max - back;
        if ((p[at] & 0xC0) == 0x80)
            continue; /* a continuation byte: look further back */
        size_t bad = 0, n = utf8_sequence(p + at, len - at, &bad);
        return n > back ? at : max;
    }
    return max;
}

extern "C" cJSON *cJSON_CreateObject2(void *buffer, size_t size)
{
    cjson_buf *buf = start_buffer(buffer, size);
    return buf ? create_in(buf, [] { return cJSON_CreateObject(); }) : nullptr;
}

extern "C" cJSON *cJSON_CreateArray2(void *buffer, size_t size)
{
    cjson_buf *buf = start_buffer(buffer, size);
    return buf ? create_in(buf, [] { return cJSON_CreateArray(); }) : nullptr;
}

extern "C" cjson_buf *cJSON_Buffer(const cJSON *item)
{
    if (!item)
        return nullptr;
    const alloc_hdr *h = reinterpret_cast<const alloc_hdr *>(item) - 1;
    return h->owner && h->owner->magic == kBufMagic ? h->owner : nullptr;
}

extern "C" cJSON *cJSON_CreateString2(const char *text, cjson_buf *buf)
{
    if (!buf || !text)
        return nullptr;
    bool copied;
    const char *valid = valid_text_in(buf, text, &copied);
    if (!valid)
        return nullptr;
    /* A mended copy already lives in the arena: the item refers to it
     * rather than copying it again. */
    if (copied)
        return create_in(buf, [valid] { return cJSON_CreateStringReference(valid); });
    return create_in(buf, [text] { return cJSON_CreateString(text); });
}

/* Whole numbers below 10^15 print as their plain digits, which cJSON's
 * own rendering also gives them (it tries "%1.15g", checks that the text
 * reads back, else "%1.17g") at the cost of a printf and a scanf each.  The
 * reports' numbers are whole (times, pids, ports, statuses), so they are
 * kept as their finished text; any other value is left to cJSON. */
constexpr double kPlainDigitsBelow = 1e15;

extern "C" cJSON *cJSON_CreateNumber2(double number, cjson_buf *buf)
{
    if (!buf)
        return nullptr;
    /* -0 prints as "-0", which the digits of (long long)-0 do not say. */
    if (isfinite(number) && number == trunc(number) && fabs(number) < kPlainDigitsBelow &&
        !(number == 0 && signbit(number))) {
        char digits[24];
        snprintf(digits, sizeof digits, "%lld", (long long)number);
        return create_in(buf, [&digits] { return cJSON_CreateRaw(digits); });
    }
    return create_in(buf, [number] { return cJSON_CreateNumber(number); });
}

extern "C" void cJSON_AddItemToObject2(cJSON *object, const char *key, cJSON *item)
{
    if (!object || !key || !item)
        return;
    cjson_buf *buf = cJSON_Buffer(object);
    if (!buf) {
        cJSON_AddItemToObject(object, key, item); /* an ordinary heap tree */
        return;
    }
    size_t len = strlen(key);
    bool valid;
    size_t out_len = sanitized_length(key, len, &valid);
    char *copy = static_cast<char *>(arena_take(buf, out_len + 1));
    if (!copy)
        return; /* the buffer is full: the member is left out, like a null item */
    if (valid)
        memcpy(copy, key, len + 1);
    else
        write_sanitized(key, len, copy);
    /* The "constant string" form: cJSON never frees or reallocates the key. */
    cJSON_AddItemToObjectCS(object, copy, item);
}

extern "C" void cJSON_AddItemToArray2(cJSON *array, cJSON *item)
{
    if (array && item)
        cJSON_AddItemToArray(array, item);
}

extern "C" char *cJSON_PrintUnformatted2(cJSON *item)
{
    cjson_buf *buf = cJSON_Buffer(item);
    if (!buf)
        return nullptr;
    size_t room = buf->capacity - buf->used;
    if (room == 0)
        return nullptr;
    char *out = reinterpret_cast<char *>(buf->arena + buf->used);
    if (room > INT_MAX)
        room = INT_MAX;
    if (!cJSON_PrintPreallocated(item, out, (int)room, 0))
        return nullptr;
    size_t len = resolve_placeholders(out, strlen(out), room);
    tl_printed = out;
    tl_printed_buf = buf;
    tl_printed_generation = buf->generation;
    /* The capacity need not be a multiple of the alignment: clamp. */
    size_t taken = round_up(len + 1);
    buf->used = taken > room ? buf->capacity : buf->used + taken;
    return out;
}
