/*
 * tavbase_xhash.cpp - hash tables with byte-string keys and pointer-sized
 * values.
 *
 * Separate chaining over a power-of-two bucket array that doubles when the
 * table is three quarters full.  Keys are copied into their entry.  The
 * table never shrinks and never rehashes on delete, which is what lets a
 * walk's callback delete the entry it is visiting: the walk has already
 * taken the next entry of the chain.  Not thread-safe; callers serialise.
 */
#include "agent/tavbase/tavbase.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct xhash_entry {
    xhash_entry *next;
    uint64_t hash;
    void *value;
    uint32_t key_len;
    unsigned char key[]; /* key_len bytes */
};

constexpr size_t kInitialBuckets = 16;

/* FNV-1a, 64-bit. */
uint64_t hash_key(const void *key, uint32_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(key);
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < len; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

struct xhash {
    xhash_entry **buckets;
    size_t nbuckets; /* a power of two */
    unsigned count;
    xhash_value_free value_free;
    int walking; /* > 0 while a walk runs: growth is then put off */
};

static xhash_entry **find_slot(xhash *t, const void *key, uint32_t len, uint64_t h)
{
    xhash_entry **slot = &t->buckets[h & (t->nbuckets - 1)];
    for (; *slot; slot = &(*slot)->next) {
        xhash_entry *e = *slot;
        if (e->hash == h && e->key_len == len && (len == 0 || memcmp(e->key, key, len) == 0))
            return slot;
    }
    return slot;
}

static void grow(xhash *t)
{
    size_t n = t->nbuckets * 2;
    xhash_entry **b = static_cast<xhash_entry **>(calloc(n, sizeof *b));
    if (!b)
        return; /* a full table still works, only slower */
    for (size_t i = 0; i < t->nbuckets; i++) {
        xhash_entry *e = t->buckets[i];
        while (e) {
            xhash_entry *next = e->next;
            e->next = b[e->hash & (n - 1)];
            b[e->hash & (n - 1)] = e;
            e = next;
        }
    }
    free(t->buckets);
    t->buckets = b;
    t->nbuckets = n;
}

static void free_entry(xhash *t, xhash_entry *e)
{
    if (t->value_free && e->value)
        t->value_free(e->value);
    free(e);
}

extern "C" xhash *xhash_create(xhash_value_free value_free, int flags)
{
    (void)flags; /* no variants are defined; 0 is the only value in use */
    xhash *t = static_cast<xhash *>(calloc(1, sizeof *t));
    if (!t)
        return nullptr;
    t->buckets = static_cast<xhash_entry **>(calloc(kInitialBuckets, sizeof *t->buckets));
    if (!t->buckets) {
        free(t);
        return nullptr;
    }
    t->nbuckets = kInitialBuckets;
    t->value_free = value_free;
    return t;
}

extern "C" int xhash_insert(xhash *t, const void *key, uint32_t key_len, void *value)
{
    if (!t || (!key && key_len > 0))
        return -1;
    uint64_t h = hash_key(key, key_len);
    xhash_entry **slot = find_slot(t, key, key_len, h);
    if (*slot) {
        void *old = (*slot)->value;
        (*slot)->value = value;
        /* Re-inserting the same record must not free what is now stored. */
        if (t->value_free && old && old != value)
            t->value_free(old);
        return 0;
    }
    xhash_entry *e = static_cast<xhash_entry *>(malloc(sizeof *e + key_len));
    if (!e)
        return -1;
    e->next = nullptr;
    e->hash = h;
    e->value = value;
    e->key_len = key_len;
    if (key_len)
        memcpy(e->key, key, key_len);
    *slot = e;
    t->count++;
    if (t->walking == 0 && t->count > t->nbuckets / 4 * 3)
        grow(t);
    return 0;
}

extern "C" int xhash_search(xhash *t, const void *key, uint32_t key_len, void **value)
{
    if (!t || (!key && key_len > 0))
        return -1;
    xhash_entry *e = *find_slot(t, key, key_len, hash_key(key, key_len));
    if (!e)
        return -1;
    if (value)
        *value = e->value;
    return 0;
}

extern "C" int xhash_delete(xhash *t, const void *key, uint32_t key_len)
{
    if (!t || (!key && key_len > 0))
        return -1;
    xhash_entry **slot = find_slot(t, key, key_len, hash_key(key, key_len));
    xhash_entry *e = *slot;
    if (!e)
        return -1;
    *slot = e->next;
    t->count--;
    free_entry(t, e);
    return 0;
}

extern "C" unsigned xhash_count(xhash *t)
{
    return t ? t->count : 0;
}

extern "C" void xhash_clear(xhash *t)
{
    if (!t)
        return;
    for (size_t i = 0; i < t->nbuckets; i++) {
        xhash_entry *e = t->buckets[i];
        t->buckets[i] = nullptr;
        while (e) {
            xhash_entry *next = e->next;
            free_entry(t, e);
            e = next;
        }
    }
    t->count = 0;
}

extern "C" void xhash_destroy(xhash *t)
{
    if (!t)
        return;
    xhash_clear(t);
    free(t->buckets);
    free(t);
}

extern "C" int xhash_walk(xhash *t, void *context, xhash_walk_cb cb)
{
    if (!t || !cb)
        return -1;
    int rc = 0;
    t->walking++;
    for (size_t i = 0; i < t->nbuckets && rc == 0; i++) {
        xhash_entry *e = t->buckets[i];
        while (e) {
            /* Taken before the call: the callback may free e. */
            xhash_entry *next = e->next;
            rc = cb(e->key, e->key_len, e->value, context);
            if (rc != 0)
                break;
            e = next;
        }
    }
    t->walking--;
    return rc;
}
