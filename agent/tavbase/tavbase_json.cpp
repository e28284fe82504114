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
 */
#include "agent/tavbase/tavbase.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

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
};

namespace {

constexpr size_t kAlign = alignof(max_align_t);

size_t round_up(size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

/* The buffer that serves allocations of the creation call running on this
 * thread, or null (the heap). */
thread_local cjson_buf *tl_alloc_buf = nullptr;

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
    return buf;
}

} // namespace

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
    return create_in(buf, [text] { return cJSON_CreateString(text); });
}

extern "C" cJSON *cJSON_CreateNumber2(double number, cjson_buf *buf)
{
    if (!buf)
        return nullptr;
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
    size_t n = strlen(key) + 1;
    char *copy = static_cast<char *>(arena_take(buf, n));
    if (!copy)
        return; /* the buffer is full: the member is left out, like a null item */
    memcpy(copy, key, n);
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
    if (!cJSON_PrintPreallocated(item, out, room > INT_MAX ? INT_MAX : (int)room, 0))
        return nullptr;
    /* The capacity need not be a multiple of the alignment: clamp. */
    size_t taken = round_up(strlen(out) + 1);
    buf->used = taken > room ? buf->capacity : buf->used + taken;
    return out;
}
