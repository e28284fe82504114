/*
 * dns_cache.cpp - the resolver cache of the DNS client stand-in, the same
 * on both systems: file records and live records (dns_cache_internal.h),
 * and the answers DnsQuery_W and DnsGetCacheDataTable hand out from it.
 * What the cache file asks of the system is in dns_cache_os.h
 * (linux/dns_cache_posix.cpp, windows/dns_cache_win32.cpp); the exported
 * functions are linux/dns_client.cpp and linux/dnsapi.cpp on Linux,
 * windows/dnsapi_win32.cpp on Windows.
 *
 * This stand-in never sends a query onto the network, whatever the options
 * say: with or without DNS_QUERY_NO_WIRE_QUERY it answers from the cache
 * only, as the platform's resolver does for a no-wire query.
 */
#include "platform/dns_cache_internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/dns_cache_os.h"
#include "platform/text_internal.h"
#include "platform/win32.h"

namespace {

/* ---- file-level state, owned by the cache and guarded by g_cache_lock ---- */

std::mutex g_cache_lock;

/* What the cache file was when it was last read; a change of any of these
 * makes the next call read it again. */
struct FileIdentity {
    std::string path;
    bool present = false;
    dns_file_id id;
    bool valid = false; /* false: nothing read yet, or the last read failed */
};

FileIdentity g_file_identity;
std::vector<DnsCacheRecord> g_file_records;
/* Lower-case name -> indexes into g_file_records, in file order. */
std::unordered_map<std::string, std::vector<size_t>> g_file_index;

struct LiveRecord {
    DnsCacheRecord rec;
    std::string lname; /* its key in g_live_index */
    std::string value; /* as given, to recognise a renewal */
    int64_t expires = 0;
};

/* The live records, newest (added or renewed last) first, and by lower-case
 * name in the order they were first added. */
using LiveList = std::list<LiveRecord>;
LiveList g_live;
std::unordered_map<std::string, std::vector<LiveList::iterator>> g_live_index;
int64_t g_last_purge = INT64_MIN; /* purges run at most once a second */
int64_t g_test_now = -1;

/* ---- helpers ------------------------------------------------------------- */

std::string lower_ascii(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

int64_t now_seconds()
{
    if (g_test_now >= 0)
        return g_test_now;
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

/* A name is 1 to kDnsCacheMaxNameChars characters of valid UTF-8 with no
 * blank or control character. */
bool valid_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F)
            return false;
    std::u16string wide;
    if (!clt_utf8_to_utf16(name.data(), name.size(), wide, true))
        return false;
    size_t chars = 0;
    for (char16_t u : wide)
        if (u < 0xDC00 || u > 0xDFFF) /* a surrogate pair is one character */
            chars++;
    return chars <= kDnsCacheMaxNameChars;
}

bool host_type(uint16_t type)
{
    return type == DNS_TYPE_CNAME || type == DNS_TYPE_NS || type == DNS_TYPE_PTR;
}

/* Fills the typed data of `rec` from the value text; false when the value
 * is not what the type needs. */
bool parse_value(uint16_t type, const std::string &value, DnsCacheRecord &rec)
{
    if (value.empty())
        return false;
    if (type == DNS_TYPE_A) {
        struct in_addr a;
        if (inet_pton(AF_INET, value.c_str(), &a) != 1)
            return false;
        rec.ipv4 = a.s_addr;
        return true;
    }
    if (type == DNS_TYPE_AAAA) {
        struct in6_addr a6;
        if (inet_pton(AF_INET6, value.c_str(), &a6) != 1)
            return false;
        memcpy(rec.ipv6, &a6, sizeof rec.ipv6);
        return true;
    }
    if (host_type(type) && !valid_name(value))
        return false;
    rec.host = value;
    return true;
}

/* Splits at blanks and tabs. */
std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            i++;
        if (i > start)
            fields.emplace_back(line, start, i - start);
    }
    return fields;
}

/* One line of the cache file; false for a line that holds no record
 * (blank, comment or malformed), which is skipped. */
bool parse_line(std::string line, DnsCacheRecord &rec)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.find('\0') != std::string::npos)
        return false; /* no field may hide a NUL from the checks below */
    std::vector<std::string> f = split_fields(line);
    if (f.empty() || f[0][0] == '#' || f.size() != 3)
        return false;
    uint16_t type = clt_dns_type_from_text(f[1].c_str());
    if (type == 0 || !valid_name(f[0]))
        return false;
    rec = DnsCacheRecord{};
    rec.name = f[0];
    rec.type = type;
    return parse_value(type, f[2], rec);
}

bool same_file(const FileIdentity &known, const std::string &path, const dns_file_id *now)
{
    if (!known.valid || known.path != path)
        return false;
    if (!now)
        return !known.present;
    const dns_file_id &k = known.id;
    return known.present && k.dev == now->dev && k.ino == now->ino && k.size == now->size &&
           k.mtime_ns == now->mtime_ns && k.ctime_ns == now->ctime_ns;
}

void forget_file_records()
{
    g_file_records.clear();
    g_file_index.clear();
}

/* Keeps the record of one line of the file, if it holds one. */
void take_line(const std::string &line)
{
    DnsCacheRecord rec;
    if (!parse_line(line, rec))
        return;
    g_file_index[lower_ascii(rec.name)].push_back(g_file_records.size());
    g_file_records.push_back(std::move(rec));
}

/* Takes the cache file in chunk by chunk (dns_file_read).  A line longer
 * than kDnsCacheMaxLineBytes holds no record and is skipped without being
 * kept in memory; records beyond kDnsCacheMaxFileRecords are ignored. */
struct FileReader {
    std::string line;
    bool too_long = false;
};

bool take_chunk(void *ctx, const char *data, size_t size)
{
    FileReader &r = *static_cast<FileReader *>(ctx);
    const char *p = data, *end = data + size;
    while (p < end && g_file_records.size() < kDnsCacheMaxFileRecords) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *stop = nl ? nl : end;
        if (!r.too_long && r.line.size() + size_t(stop - p) <= kDnsCacheMaxLineBytes)
            r.line.append(p, stop);
        else
            r.too_long = true;
        p = stop;
        if (!nl)
            break;
        p++;
        if (!r.too_long)
            take_line(r.line);
        r.line.clear();
        r.too_long = false;
    }
    return g_file_records.size() < kDnsCacheMaxFileRecords; /* false: enough */
}

/* Reads the cache file into the file records; false when it cannot be
 * opened as a regular file or read (the records are then empty). */
bool load_file(const std::string &path, dns_file_id *id)
{
    forget_file_records();
    FileReader reader;
    if (!dns_file_read(path, id, take_chunk, &reader)) {
        forget_file_records();
        return false;
    }
    if (!reader.too_long && !reader.line.empty() && g_file_records.size() < kDnsCacheMaxFileRecords)
        take_line(reader.line); /* the last line, without a newline */
    return true;
}

/* Brings the file records up to date with the file; false when the file
 * exists but cannot be read (the file records are then empty and the next
 * call tries again).  Caller holds g_cache_lock. */
bool refresh_file()
{
    std::string path = dns_cache_file_path();
    dns_file_id now;
    int look = path.empty() ? 0 : dns_file_look(path, &now);
    if (look < 0) {
        forget_file_records();
        g_file_identity.valid = false;
        return false;
    }
    bool present = look > 0;
    if (same_file(g_file_identity, path, present ? &now : nullptr))
        return true;

    FileIdentity id;
    id.path = path;
    if (!present) {
        if (path.empty()) {
            /* No agent directory: there is no cache file to read. */
            forget_file_records();
            g_file_identity.valid = false;
            return false;
        }
        /* A missing file is an empty cache. */
        forget_file_records();
        id.valid = true;
        g_file_identity = id;
        return true;
    }
    if (!now.regular || !load_file(path, &id.id)) {
        forget_file_records();
        g_file_identity.valid = false;
        return false;
    }
    id.present = true;
    id.valid = true;
    g_file_identity = id;
    return true;
}

/* Forgets one live record.  Caller holds g_cache_lock. */
void drop_live(LiveList::iterator it)
{
    auto entry = g_live_index.find(it->lname);
    if (entry != g_live_index.end()) {
        auto &list = entry->second;
        list.erase(std::find(list.begin(), list.end(), it));
        if (list.empty())
            g_live_index.erase(entry);
    }
    g_live.erase(it);
}

void purge_expired_live()
{
    int64_t now = now_seconds();
    if (now == g_last_purge)
        return;
    g_last_purge = now;
    for (auto it = g_live.begin(); it != g_live.end();) {
        auto next = std::next(it);
        if (it->expires <= now)
            drop_live(it);
        it = next;
    }
}

/* The records of one name and type: file ones, then live ones with the TTL
 * they have left.  Caller holds g_cache_lock, with the cache refreshed. */
void collect(const std::string &lname, uint16_t type, std::vector<DnsCacheRecord> &out)
{
    auto f = g_file_index.find(lname);
    if (f != g_file_index.end())
        for (size_t i : f->second)
            if (g_file_records[i].type == type)
                out.push_back(g_file_records[i]);
    auto l = g_live_index.find(lname);
    if (l == g_live_index.end())
        return;
    int64_t now = now_seconds();
    for (LiveList::iterator r : l->second)
        if (r->rec.type == type && r->expires > now) {
            out.push_back(r->rec);
            out.back().ttl = uint32_t(r->expires - now);
        }
}

/* An A query on a name that has only a CNAME: the chain's CNAME records,
 * then the A records where it ends. */
void follow_cname_chain(const std::string &lname, std::vector<DnsCacheRecord> &out)
{
    std::vector<DnsCacheRecord> chain;
    std::unordered_set<std::string> seen{lname};
    std::string current = lname;
    for (int hop = 0; hop < kDnsCacheMaxCnameHops; hop++) {
        std::vector<DnsCacheRecord> cname;
        collect(current, DNS_TYPE_CNAME, cname);
        if (cname.empty())
            return; /* the chain ends without an address */
        chain.push_back(cname.front());
        current = lower_ascii(cname.front().host);
        if (!seen.insert(current).second)
            return; /* a loop */
        std::vector<DnsCacheRecord> a;
        collect(current, DNS_TYPE_A, a);
        if (!a.empty()) {
            out = std::move(chain);
            out.insert(out.end(), a.begin(), a.end());
            return;
        }
    }
}

/* One DNS_RECORDW with its texts in the same block, so that the list owns
 * them and DnsFree releases each record with one free. */
DNS_RECORDW *make_record(const DnsCacheRecord &rec)
{
    std::u16string name, host;
    clt_utf8_to_utf16(rec.name.data(), rec.name.size(), name);
    bool has_host = host_type(rec.type);
    if (has_host)
        clt_utf8_to_utf16(rec.host.data(), rec.host.size(), host);
    size_t bytes = sizeof(DNS_RECORDW) + (name.size() + 1) * sizeof(WCHAR) +
                   (has_host ? (host.size() + 1) * sizeof(WCHAR) : 0);
    auto *r = static_cast<DNS_RECORDW *>(calloc(1, bytes));
    if (!r)
        return nullptr;
    WCHAR *text = reinterpret_cast<WCHAR *>(r + 1);
    memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    r->pName = text;
    text += name.size() + 1;
    r->wType = rec.type;
    r->dwTtl = rec.ttl;
    if (rec.type == DNS_TYPE_A) {
        r->Data.A.IpAddress = rec.ipv4;
        r->wDataLength = sizeof(DNS_A_DATA);
    } else if (rec.type == DNS_TYPE_AAAA) {
        /* The AAAA data is the 16-byte address at the start of the union. */
        memcpy(&r->Data, rec.ipv6, sizeof rec.ipv6);
        r->wDataLength = sizeof rec.ipv6;
    } else if (has_host) {
        memcpy(text, host.data(), host.size() * sizeof(WCHAR));
        r->Data.PTR.pNameHost = text;
        r->wDataLength = sizeof(DNS_PTR_DATAW);
    }
    return r;
}

void free_record_list(DNS_RECORDW *r)
{
    while (r) {
        DNS_RECORDW *next = r->pNext;
        free(r);
        r = next;
    }
}

} // namespace

/* ---- the cache ----------------------------------------------------------- */

uint16_t clt_dns_type_from_text(const char *text)
{
    static const struct {
        const char *name;
        uint16_t type;
    } kTypes[] = {{"A", DNS_TYPE_A},     {"NS", DNS_TYPE_NS},   {"CNAME", DNS_TYPE_CNAME},
                  {"SOA", DNS_TYPE_SOA}, {"PTR", DNS_TYPE_PTR}, {"MX", DNS_TYPE_MX},
                  {"TXT", DNS_TYPE_TEXT}, {"AAAA", DNS_TYPE_AAAA}};
    if (!text)
        return 0;
    for (const auto &t : kTypes)
        if (lower_ascii(text) == lower_ascii(t.name))
            return t.type;
    return 0;
}

int clt_dns_cache_query(const std::string &name, uint16_t type, std::vector<DnsCacheRecord> &out)
{
    out.clear();
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (!refresh_file())
        return -1;
    purge_expired_live();
    std::string lname = lower_ascii(name);
    collect(lname, type, out);
    if (out.empty() && type == DNS_TYPE_A)
        follow_cname_chain(lname, out);
    return 0;
}

namespace {

/* An address of an A or AAAA record, as bytes. */
std::string address_bytes(const DnsCacheRecord &r)
{
    return r.type == DNS_TYPE_A ? std::string(reinterpret_cast<const char *>(&r.ipv4), 4)
                                : std::string(reinterpret_cast<const char *>(r.ipv6), 16);
}

/* The addresses of one name's A or AAAA key, file and live records.
 * Caller holds g_cache_lock. */
std::vector<std::string> addresses_of(const std::string &lname, uint16_t type, int64_t now)
{
    std::vector<std::string> out;
    auto f = g_file_index.find(lname);
    if (f != g_file_index.end())
        for (size_t i : f->second)
            if (g_file_records[i].type == type)
                out.push_back(address_bytes(g_file_records[i]));
    auto l = g_live_index.find(lname);
    if (l != g_live_index.end())
        for (LiveList::iterator r : l->second)
            if (r->rec.type == type && r->expires > now)
                out.push_back(address_bytes(r->rec));
    return out;
}

/* One listing being made: the keys so far, the addresses their A and AAAA
 * keys carry, and what is left of each budget (dns_cache_internal.h). */
struct Listing {
    std::vector<DnsCacheKey> &out;
    int64_t now;
    std::unordered_set<std::string> listed; /* lower-case name, NUL, type */
    std::unordered_set<std::string> covered; /* address bytes (A: 4, AAAA: 16) */
    size_t addrs_left[2] = {kDnsCacheListMaxAddrs, kDnsCacheListMaxAddrs}; /* A, AAAA */
    bool family_done[2] = {false, false};

    Listing(std::vector<DnsCacheKey> &keys, int64_t at) : out(keys), now(at) {}

    bool full() const { return out.size() >= kDnsCacheListMaxEntries; }

    /* An address key is listed unless a newer live key already carries
     * every one of its addresses: the module stores a listing in order,
     * the later name replacing the earlier, so listing it would put the
     * older name in the newer one's place.  The file's keys come in file
     * order, where the later line is the one meant to win, so they only
     * give way to live keys. */
    bool live = true;

    bool take_addresses(int family, const std::string &lname, uint16_t type)
    {
        std::vector<std::string> addrs = addresses_of(lname, type, now);
        bool news = std::any_of(addrs.begin(), addrs.end(), [&](const std::string &a) { return !covered.count(a); });
        if (!news)
            return false;
        if (addrs.size() > addrs_left[family]) {
            family_done[family] = true;
            return false;
        }
        addrs_left[family] -= addrs.size();
        if (live)
            covered.insert(addrs.begin(), addrs.end());
        return true;
    }

    void offer(const std::string &name, uint16_t type)
    {
        int family = type == DNS_TYPE_A ? 0 : type == DNS_TYPE_AAAA ? 1 : -1;
        if (full() || (family >= 0 && family_done[family]))
            return;
        std::string lname = lower_ascii(name);
        std::string key = lname;
        key += '\0';
        key += std::to_string(type);
        if (listed.count(key))
            return;
        if (family >= 0 && !take_addresses(family, lname, type))
            return;
        listed.insert(std::move(key));
        out.push_back(DnsCacheKey{name, type});
    }
};

} // namespace

int clt_dns_cache_keys(std::vector<DnsCacheKey> &out)
{
    out.clear();
    std::lock_guard<std::mutex> g(g_cache_lock);
    if (!refresh_file())
        return -1;
    purge_expired_live();
    Listing listing(out, now_seconds());
    for (auto it = g_live.begin(); it != g_live.end() && !listing.full(); ++it)
        if (it->expires > listing.now)
            listing.offer(it->rec.name, it->rec.type);
    listing.live = false;
    for (size_t i = 0; i < g_file_records.size() && !listing.full(); i++)
        listing.offer(g_file_records[i].name, g_file_records[i].type);
    return 0;
}

int clt_dns_cache_add(const char *name, uint16_t type, const char *value, uint32_t ttl)
{
    if (!name || !value || !valid_name(name) || type == 0)
        return -1;
    DnsCacheRecord rec;
    rec.name = name;
    rec.type = type;
    if (!parse_value(type, value, rec))
        return -1;
    if (ttl == 0)
        return 0; /* a TTL of 0 means "do not cache" */

    std::lock_guard<std::mutex> g(g_cache_lock);
    purge_expired_live();
    int64_t expires = now_seconds() + int64_t(ttl);
    std::string lname = lower_ascii(rec.name);
    auto known = g_live_index.find(lname);
    if (known != g_live_index.end())
        for (LiveList::iterator r : known->second)
            if (r->rec.type == type && r->value == value) {
                r->expires = expires;
                g_live.splice(g_live.begin(), g_live, r); /* the newest now */
                return 0;
            }
    if (g_live.size() >= kDnsCacheMaxLiveRecords)
        drop_live(std::prev(g_live.end()));
    g_live.push_front(LiveRecord{std::move(rec), lname, value, expires});
    g_live_index[lname].push_back(g_live.begin());
    return 0;
}

void clt_dns_cache_clear_live(void)
{
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_live_index.clear();
    g_live.clear();
    g_last_purge = INT64_MIN;
}

void clt_dns_cache_test_set_now(int64_t seconds)
{
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_test_now = seconds;
    g_last_purge = INT64_MIN;
}

/* ---- the answers ------------------------------------------------------- */

DNS_STATUS clt_dns_query(const WCHAR *name, WORD type, DNS_RECORDW **results)
{
    if (results)
        *results = nullptr;
    if (!name || !results)
        return DNS_STATUS(ERROR_INVALID_PARAMETER);
    std::string utf8;
    const uint16_t *wide = reinterpret_cast<const uint16_t *>(name);
    clt_utf16_to_utf8(wide, clt_utf16_len(wide), utf8);

    std::vector<DnsCacheRecord> found;
    if (clt_dns_cache_query(utf8, type, found) != 0)
        return DNS_ERROR_RCODE_SERVER_FAILURE; /* the cache could not be read */
    if (found.empty())
        return DNS_INFO_NO_RECORDS;

    DNS_RECORDW *first = nullptr, **tail = &first;
    for (const DnsCacheRecord &rec : found) {
        DNS_RECORDW *r = make_record(rec);
        if (!r) {
            free_record_list(first);
            return DNS_STATUS(ERROR_NOT_ENOUGH_MEMORY);
        }
        *tail = r;
        tail = &r->pNext;
    }
    *results = first;
    return 0;
}

void clt_dns_free(void *data, int free_type)
{
    if (!data)
        return;
    if (free_type == DnsFreeRecordList)
        free_record_list(static_cast<DNS_RECORDW *>(data));
    else
        free(data);
}

namespace {

/* ---- the cache list ---------------------------------------------------- */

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

BOOL clt_dns_cache_table(DNS_CACHE_ENTRY **first)
{
    *first = nullptr;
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
