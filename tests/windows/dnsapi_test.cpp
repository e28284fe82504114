/*
 * dnsapi_test.cpp - DNSAPI.dll, the DNS client stand-in on Windows, as the
 * module reaches it: DnsQuery_W and DnsGetCacheDataTable answer from the
 * cache file of the Linux stand-in's format (its records in file order, A
 * queries through CNAME chains, names in UTF-16), the file is read again
 * when it changes, and a cache that cannot be read fails rather than
 * answering nothing.  The DLL is loaded by its full path from the staged
 * agent, whatever DNSAPI.dll the system has.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/windows/win_test_util.h"

#undef DnsQuery_W

namespace {

// Calls the DLL through function pointers and compares its answers as lists of short texts, so
// that content and order are checked together. SetUp names a cache file in a fresh folder, loads
// the DLL and looks up its four functions. A test then puts a cache in place with write_cache and
// asks through query or table, which copy what they need into strings before they free the DLL's
// memory. TearDown unloads the DLL before it removes the folder.
typedef DNS_STATUS(WINAPI *query_fn)(PCWSTR, WORD, DWORD, PVOID, DNS_RECORDW **, PVOID *);
typedef VOID(WINAPI *free_fn)(PVOID, DNS_FREE_TYPE);

class DnsApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_fresh_temp_dir(L"clt_dns_");
        ASSERT_FALSE(dir_.empty());
        cache_ = dir_ + L"\\dns_cache.txt";
        // Set before the DLL is loaded, so the path is in place whenever the DLL first asks for
        // it.
        _wputenv_s(L"DNSAPI_CACHE_FILE", cache_.c_str());
        std::wstring dll = widen(CLT_STAGED_BIN) + L"\\DNSAPI.dll";
        // With a full path this flag makes Windows search the DLL's own folder for the libraries
        // it depends on, instead of the folder of the test program.
        dll_ = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(dll_, nullptr);
        // The cast goes through void (*)(void), the generic function type that compilers accept
        // without a warning about mismatched signatures.
        query_ = reinterpret_cast<query_fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(dll_, "DnsQuery_W")));
        free_ = reinterpret_cast<free_fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(dll_, "DnsFree")));
        table_ = reinterpret_cast<DnsGetCacheDataTable_fn>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(dll_, "DnsGetCacheDataTable")));
        api_free_ = reinterpret_cast<DnsApiFree_fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(dll_, "DnsApiFree")));
        ASSERT_TRUE(query_ && free_ && table_ && api_free_);
    }
    void TearDown() override
    {
        _wputenv_s(L"DNSAPI_CACHE_FILE", L"");
        // TearDown also runs when an ASSERT in SetUp failed, so the DLL may not have been loaded.
        if (dll_)
            FreeLibrary(dll_);
        remove_tree(dir_);
    }

    void write_cache(const std::string &text)
    {
        // The text is written beside the cache file and then moved over it, so a reader finds the
        // old content or the new, never half of it.
        std::wstring tmp = cache_ + L".tmp";
        {
            // The inner block closes the stream, which flushes the text before the move. Binary
            // mode keeps each "\n" a single byte.
            std::ofstream out(narrow(tmp), std::ios::binary | std::ios::trunc);
            out << text;
        }
        ASSERT_TRUE(MoveFileExW(tmp.c_str(), cache_.c_str(), MOVEFILE_REPLACE_EXISTING));
    }

    /* "A 1.2.3.4" / "CNAME host" per record, or the status as text. */
    std::vector<std::string> query(const std::wstring &name, WORD type)
    {
        DNS_RECORDW *list = nullptr;
        DNS_STATUS st = query_(name.c_str(), type, DNS_QUERY_NO_WIRE_QUERY, nullptr, &list, nullptr);
        std::vector<std::string> out;
        if (st != 0)
            return {"status " + std::to_string(st)};
        for (DNS_RECORDW *r = list; r; r = r->pNext) {
            if (r->wType == DNS_TYPE_A) {
                in_addr a;
                a.s_addr = r->Data.A.IpAddress;
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &a, text, sizeof text);
                out.push_back(narrow(r->pName) + " A " + text);
            } else if (r->wType == DNS_TYPE_CNAME) {
                out.push_back(narrow(r->pName) + " CNAME " + narrow(r->Data.PTR.pNameHost));
            } else if (r->wType == DNS_TYPE_AAAA) {
                char text[INET6_ADDRSTRLEN];
                inet_ntop(AF_INET6, &r->Data, text, sizeof text);
                out.push_back(narrow(r->pName) + " AAAA " + text + " (" + std::to_string(r->wDataLength) + ")");
            }
        }
        free_(list, DnsFreeRecordList);
        return out;
    }

    std::vector<std::string> table()
    {
        DNS_CACHE_ENTRY *first = nullptr;
        // A failed call gives the single entry "failed", which keeps it apart from an empty table.
        if (!table_(&first))
            return {"failed"};
        std::vector<std::string> out;
        for (DNS_CACHE_ENTRY *e = first; e;) {
            out.push_back(narrow(e->pszName) + " " + std::to_string(e->wType));
            // The link is read before the entry that holds it is freed. Name and entry are
            // separate allocations here, and each is freed on its own.
            DNS_CACHE_ENTRY *next = e->pNext;
            api_free_(e->pszName);
            api_free_(e);
            e = next;
        }
        return out;
    }

    std::wstring dir_, cache_;
    HMODULE dll_ = nullptr;
    query_fn query_ = nullptr;
    free_fn free_ = nullptr;
    DnsGetCacheDataTable_fn table_ = nullptr;
    DnsApiFree_fn api_free_ = nullptr;
};

TEST_F(DnsApi, AnswersFromTheCacheFileInItsOrder)
{
    write_cache("# a comment\n"
                "a.example A 192.0.2.1\n"
                "www.example CNAME a.example\n"
                "A.EXAMPLE A 192.0.2.2\n"
                "bad line\n"
                "b.example A not-an-address\n");
    EXPECT_EQ(query(L"a.example", DNS_TYPE_A),
              (std::vector<std::string>{"a.example A 192.0.2.1", "A.EXAMPLE A 192.0.2.2"}));
    EXPECT_EQ(query(L"www.example", DNS_TYPE_A),
              (std::vector<std::string>{"www.example CNAME a.example", "a.example A 192.0.2.1",
                                        "A.EXAMPLE A 192.0.2.2"}));
    EXPECT_EQ(query(L"b.example", DNS_TYPE_A), (std::vector<std::string>{"status 9501"}));
    EXPECT_EQ(table(), (std::vector<std::string>{"a.example 1", "www.example 5"}));

    /* An AAAA record answers with its 16 bytes where the system's record
     * keeps them, and is listed as type 28. */
    write_cache("six.example AAAA 2001:db8::6\nsix.example A 192.0.2.6\n");
    EXPECT_EQ(query(L"six.example", DNS_TYPE_AAAA), (std::vector<std::string>{"six.example AAAA 2001:db8::6 (16)"}));
    EXPECT_EQ(table(), (std::vector<std::string>{"six.example 28", "six.example 1"}));
}

TEST_F(DnsApi, NonAsciiNamesAreUtf16)
{
    // The letter c is written as \x63 because it is a hex digit itself and would otherwise be read
    // as part of the escape before it.
    write_cache("b\xc3\xbc\x63her.example A 192.0.2.7\n"); /* "bücher" */
    EXPECT_EQ(query(L"b\u00fccher.example", DNS_TYPE_A),
              (std::vector<std::string>{"b\xc3\xbc\x63her.example A 192.0.2.7"}));
}

TEST_F(DnsApi, FileIsReadAgainWhenItChanges)
{
    write_cache("c.example A 192.0.2.3\n");
    EXPECT_EQ(query(L"c.example", DNS_TYPE_A), (std::vector<std::string>{"c.example A 192.0.2.3"}));
    write_cache("c.example A 192.0.2.4\nd.example A 192.0.2.5\n");
    // Only the new address comes back: a reread replaces the old records and does not add to them.
    EXPECT_EQ(query(L"c.example", DNS_TYPE_A), (std::vector<std::string>{"c.example A 192.0.2.4"}));
    EXPECT_EQ(table().size(), 2u);
}

TEST_F(DnsApi, MissingFileIsEmptyAndAFolderInItsPlaceFails)
{
    // No cache has been written yet in this test, so the file does not exist; that counts as an
    // empty cache, not as a failure.
    EXPECT_EQ(table(), std::vector<std::string>{});
    EXPECT_EQ(query(L"a.example", DNS_TYPE_A), (std::vector<std::string>{"status 9501"}));
    // A folder at that path exists but cannot be read as a file. Both calls must then fail, and
    // the query's status differs from the 9501 given for a name that is merely absent.
    ASSERT_TRUE(CreateDirectoryW(cache_.c_str(), nullptr));
    EXPECT_EQ(table(), std::vector<std::string>{"failed"});
    EXPECT_EQ(query(L"a.example", DNS_TYPE_A), (std::vector<std::string>{"status 9002"}));
    RemoveDirectoryW(cache_.c_str());
}

} // namespace
