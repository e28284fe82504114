/*
 * dnsapi.cpp - DNSAPI.so, the stand-in for the DNS client's library that
 * the module opens with LoadLibraryW("DNSAPI.dll"): it lists the resolver
 * cache (DnsGetCacheDataTable) and frees what that list hands out
 * (DnsApiFree).  The cache itself lives in libclt_win32
 * (dns_cache_internal.h), so DnsQuery_W and this list see the same records.
 * Loading the library starts the listener that adds the DNS answers this
 * host receives to that cache (dns_listener.h): the module loads it at
 * start-up, long before its first listing, and the answers that arrive in
 * between must not be missed.  Each listing first takes in the answers
 * still queued for the listener: the connection that follows a lookup may
 * reach the module before the listener's thread has woken.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/linux/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/linux/text_internal.h"
#include "platform/win32.h"

namespace {

void free_entries(DNS_CACHE_ENTRY *e)
{
    while (e) {
        DNS_CACHE_ENTRY *next = e->pNext;
        free(e->pszName);
        free(e);
        e = next;
    }
}

/* One entry, its name allocated on its own: the caller releases the name
 * and then the entry, each with DnsApiFree. */
DNS_CACHE_ENTRY *make_entry(const DnsCacheKey &key)
{
    std::u16string name;
    clt_utf8_to_utf16(key.name.data(), key.name.size(), name);
    auto *e = static_cast<DNS_CACHE_ENTRY *>(calloc(1, sizeof(DNS_CACHE_ENTRY)));
    auto *text = static_cast<WCHAR *>(malloc((name.size() + 1) * sizeof(WCHAR)));
    if (!e || !text) {
        free(e);
        free(text);
        return nullptr;
    }
    memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    text[name.size()] = 0;
    e->pszName = text;
    e->wType = key.type;
    return e;
}

} // namespace

/*
 * One entry per distinct name and type of the cache, in file order (then
 * live records), with wDataLength and wExtraType 0.  TRUE with *first null
 * for an empty cache, including a missing cache file; FALSE when the cache
 * file exists but cannot be read, or memory runs out.
 */
extern "C" BOOL DnsGetCacheDataTable(DNS_CACHE_ENTRY **first)
{
    if (!first) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *first = nullptr;
    clt_dns_live_start();
    clt_dns_live_take_queued(); /* answers received but not yet handled */
    std::vector<DnsCacheKey> keys;
    if (clt_dns_cache_keys(keys) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    DNS_CACHE_ENTRY *head = nullptr, **tail = &head;
    for (const DnsCacheKey &key : keys) {
        DNS_CACHE_ENTRY *e = make_entry(key);
        if (!e) {
            free_entries(head);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        *tail = e;
        tail = &e->pNext;
    }
    *first = head;
    return TRUE;
}

/* Frees one entry or one entry's name; null is harmless. */
extern "C" void DnsApiFree(void *data) { free(data); }
