/*
 * dns_test.cpp - the DNS client stand-in: DnsQuery_W over the resolver
 * cache file, the cache list of DNSAPI.so, live records with TTLs, and the
 * reading of config/dns_client.ini.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "agent/host/config_keys.h"
#include "platform/dns_cache_internal.h"
#include "platform/linux/dns_listener.h"
#include "platform/win32.h"
#include "tests/support/config_values.h"
#include "tests/support/test_home.h"

namespace {

// Relabels the text without copying it, so the result is valid only as long as the argument. It
// relies on WCHAR being a 16-bit unit, as char16_t is.
const WCHAR *w(const char16_t *s) { return reinterpret_cast<const WCHAR *>(s); }

// Copies the text, so the result outlives the list it came from. A null pointer becomes "(null)",
// which then shows up as a mismatch in a comparison instead of crashing the test.
std::u16string u16(const WCHAR *s) { return s ? std::u16string(reinterpret_cast<const char16_t *>(s)) : u"(null)"; }

/* One answer record, reduced to what the tests compare. */
struct Answer {
    std::u16string name;
    WORD type;
    std::string value; /* dotted address for A, host name for CNAME */

    bool operator==(const Answer &o) const { return name == o.name && type == o.type && value == o.value; }
};

// Lets a failed comparison print readable records. Each unit from 0x80 up prints as '?', so names
// that differ only in such letters look alike in the message although == tells them apart.
std::ostream &operator<<(std::ostream &os, const Answer &a)
{
    std::string name;
    for (char16_t c : a.name)
        name += c < 0x80 ? char(c) : '?';
    return os << "{" << name << " " << a.type << " " << a.value << "}";
}

// Widens byte by byte without decoding, so it is right for ASCII only; UTF-8 text needs a u""
// literal instead.
std::u16string ascii16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::string narrow(const WCHAR *s)
{
    char buf[1024];
    // Length -1 makes the terminating NUL part of the conversion, so buf is a complete C string
    // whenever n is positive. Text that needs more than 1024 bytes with its NUL gives 0 and so
    // "(bad)".
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, nullptr, nullptr);
    return n > 0 ? std::string(buf) : std::string("(bad)");
}

// The environment variable, the live records and the test clock belong to the process, not to the
// fixture, so they are reset on both sides of each test. The home is a member and therefore new
// for each test.
struct Dns : ::testing::Test {
    TestHome home;
    const char *cache = "var/cache/dns_cache.txt";

    void SetUp() override
    {
        // Also drops a value inherited from the shell that started the tests, which would
        // otherwise redirect the queries away from `cache`.
        unsetenv("DNSAPI_CACHE_FILE");
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(-1);
    }
    void TearDown() override
    {
        // Done here and not at the end of a test body, because a failed ASSERT leaves the body
        // early with the variable still set.
        unsetenv("DNSAPI_CACHE_FILE");
        clt_dns_cache_clear_live();
        clt_dns_cache_test_set_now(-1);
    }

    /* Queries and flattens the list; checks that a failure hands back no list. */
    std::vector<Answer> query(const char16_t *name, WORD type, DNS_STATUS expect = 0)
    {
        // Starts as a non-null value that is no list, so the null check below proves that the
        // failing call cleared the pointer; starting from nullptr would prove nothing.
        DNS_RECORDW *list = reinterpret_cast<DNS_RECORDW *>(1);
        DNS_STATUS st = DnsQuery_W(w(name), type, DNS_QUERY_NO_WIRE_QUERY | 0x8000, nullptr, &list, nullptr);
        EXPECT_EQ(st, expect);
        std::vector<Answer> out;
        if (st != 0) {
            EXPECT_EQ(list, nullptr);
            return out;
        }
        // Keeps the order of the list, so comparing with a vector of answers checks the order too.
        // Types other than A and CNAME leave the value empty, which is why the tests only count
        // AAAA, TXT and similar answers.
        for (DNS_RECORDW *r = list; r; r = r->pNext) {
            Answer a{u16(r->pName), r->wType, ""};
            if (r->wType == DNS_TYPE_A) {
                struct in_addr in;
                // Copied without swapping: s_addr and the record's address are both in network
                // byte order.
                in.s_addr = r->Data.A.IpAddress;
                a.value = inet_ntoa(in);
            } else if (r->wType == DNS_TYPE_CNAME) {
                a.value = narrow(r->Data.CNAME.pNameHost);
            }
            out.push_back(a);
        }
        // Safe to free here because each Answer holds its own copies of the strings.
        DnsFree(list, DnsFreeRecordList);
        return out;
    }
};

TEST_F(Dns, AnswersEveryRecordOfTheNameAndTypeInFileOrder)
{
    home.write(cache, "a.example A 1.1.1.1\n"
                      "other.example A 9.9.9.9\n"
                      "a.example AAAA ::1\n"
                      "A.Example a 2.2.2.2\n");
    // Each answer carries the spelling of its line in the file, not that of the question: asking
    // for a.example also returns "A.Example". The lower-case type "a" on the last line counts as
    // A.
    std::vector<Answer> want = {{u"a.example", DNS_TYPE_A, "1.1.1.1"}, {u"A.Example", DNS_TYPE_A, "2.2.2.2"}};
    EXPECT_EQ(query(u"a.example", DNS_TYPE_A), want);
    EXPECT_EQ(query(u"A.EXAMPLE", DNS_TYPE_A), want); /* names compare without case */
    EXPECT_EQ(query(u"a.example", DNS_TYPE_AAAA).size(), 1u);

    /* The address is in network byte order. */
    DNS_RECORDW *list = nullptr;
    ASSERT_EQ(DnsQuery_W(w(u"other.example"), DNS_TYPE_A, 0, nullptr, &list, nullptr), 0);
    EXPECT_EQ(list->Data.A.IpAddress, inet_addr("9.9.9.9"));
    EXPECT_EQ(list->pNext, nullptr);
    DnsFree(list, DnsFreeRecordList);
}

TEST_F(Dns, UnknownNameOrTypeAndBadArguments)
{
    home.write(cache, "a.example A 1.1.1.1\n");
    // The third argument is the expected status. The result can be ignored since query() itself
    // checks the status and the null list.
    query(u"missing.example", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
    // A known name without the type gives the same status as an unknown name, so a caller cannot
    // tell the two apart by it.
    query(u"a.example", DNS_TYPE_MX, DNS_INFO_NO_RECORDS);
    query(u"", DNS_TYPE_A, DNS_INFO_NO_RECORDS);

    DNS_RECORDW *list = reinterpret_cast<DNS_RECORDW *>(1);
    // Even when the name is refused, the out pointer has to be cleared, or a caller that frees the
    // list on every path would free garbage.
    EXPECT_EQ(DnsQuery_W(nullptr, DNS_TYPE_A, 0, nullptr, &list, nullptr), DNS_STATUS(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(DnsQuery_W(w(u"a.example"), DNS_TYPE_A, 0, nullptr, nullptr, nullptr),
              DNS_STATUS(ERROR_INVALID_PARAMETER));
    DnsFree(nullptr, DnsFreeRecordList); /* harmless */
}

TEST_F(Dns, AQueryFollowsTheCnameChain)
{
    // The address records at the end of the chain differ in case and both belong to the answer.
    // LOOP1 is in capitals so that the loop closes only for a reader that folds case.
    home.write(cache, "www.example.com CNAME edge.example.net\n"
                      "edge.example.net CNAME e1.cdn.test\n"
                      "e1.cdn.test A 10.0.0.1\n"
                      "E1.cdn.test A 10.0.0.2\n"
                      "loop1.test CNAME loop2.test\n"
                      "loop2.test CNAME LOOP1.test\n"
                      "dangling.test CNAME nowhere.test\n");
    // The answer lists the hops in the order they are followed and then the addresses: two CNAME
    // records and two A records, four in all.
    EXPECT_EQ(query(u"www.example.com", DNS_TYPE_A),
              (std::vector<Answer>{{u"www.example.com", DNS_TYPE_CNAME, "edge.example.net"},
                                   {u"edge.example.net", DNS_TYPE_CNAME, "e1.cdn.test"},
                                   {u"e1.cdn.test", DNS_TYPE_A, "10.0.0.1"},
                                   {u"E1.cdn.test", DNS_TYPE_A, "10.0.0.2"}}));
    /* Asked for its CNAME, a name answers only that. */
    EXPECT_EQ(query(u"www.example.com", DNS_TYPE_CNAME),
              (std::vector<Answer>{{u"www.example.com", DNS_TYPE_CNAME, "edge.example.net"}}));
    /* A loop, or a chain that ends without an address, answers nothing. */
    query(u"loop1.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
    // The CNAME that was found is not handed out as a partial answer: query() requires a null list
    // together with the failure status.
    query(u"dangling.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
}

TEST_F(Dns, CnameChainIsBoundedInHops)
{
    /* h0 -> h1 -> ... -> hN, where hN has the address. */
    auto chain = [](int hops) {
        // With 2 hops the text is h0 -> h1, h1 -> h2 and the address of h2: as many CNAME lines as
        // hops, plus one A line.
        std::string text;
        for (int i = 0; i < hops; i++)
            text += "h" + std::to_string(i) + ".test CNAME h" + std::to_string(i + 1) + ".test\n";
        return text + "h" + std::to_string(hops) + ".test A 10.1.1.1\n";
    };
    home.write(cache, chain(kDnsCacheMaxCnameHops));
    // At the limit the whole chain comes back: one CNAME per hop plus the final address, hence the
    // + 1.
    EXPECT_EQ(query(u"h0.test", DNS_TYPE_A).size(), size_t(kDnsCacheMaxCnameHops + 1));
    // One hop more fails the whole query; it does not return the chain cut off at the limit.
    home.write(cache, chain(kDnsCacheMaxCnameHops + 1));
    query(u"h0.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
}

TEST_F(Dns, MalformedLinesAreSkippedWithoutHidingLaterLines)
{
    // 251 letters and the 4 characters of ".com" make 255, the longest name accepted; the
    // 256-character one below has one letter more.
    const std::string long_name = std::string(251, 'n') + ".com"; /* 255 characters */
    const char *bad_lines[] = {
        "bad.test A",                  /* too few fields */
        "bad.test A 1.2.3.4 extra",    /* too many */
        "bad.test A 1.2.3",            /* not an address */
        "bad.test A 256.1.1.1",
        "bad.test AAAA 1.2.3.4",       /* not an IPv6 address */
        "bad.test BOGUS 1.2.3.4",      /* unknown type */
        "   # a comment",
        "",
        "\t",
    };
    std::string text;
    int goods = 0;
    for (const char *bad : bad_lines) {
        text += "good" + std::to_string(goods) + ".test A 10.0.0.1\n" + bad + "\n";
        goods++;
    }
    text += "n" + long_name + " A 10.9.9.9\n"; /* 256 characters */
    // The line ends in CR LF. The CR must not stick to the address, or the line would be dropped
    // as malformed and the 255-character name not found.
    text += long_name + " A 10.8.8.8\r\n";
    home.write(cache, text);

    for (int k = 0; k < goods; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(query(ascii16("good" + std::to_string(k) + ".test").c_str(), DNS_TYPE_A).size(), 1u);
    }
    query(u"bad.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
    std::u16string wide_long = ascii16(long_name);
    EXPECT_EQ(query(wide_long.c_str(), DNS_TYPE_A),
              (std::vector<Answer>{{wide_long, DNS_TYPE_A, "10.8.8.8"}}));
    // The 256-character name is in the file with a valid address, so finding nothing shows that
    // its length alone ruled the line out.
    query((u"n" + wide_long).c_str(), DNS_TYPE_A, DNS_INFO_NO_RECORDS);
}

TEST_F(Dns, LongLinesNulBytesAndLargeFilesAreReadExactly)
{
    /* A TXT value makes a line of exactly the longest length, and one
     * byte more; the line after the long one must not be swallowed or
     * split from it. */
    auto txt_line = [](const char *name, size_t bytes) {
        std::string head = std::string(name) + " TXT ";
        // Pads the value so that the line without its newline has exactly `bytes` bytes:
        // "fits.test TXT " takes 14, the rest are v's. `bytes` must not be less than the head, or
        // the unsigned subtraction wraps.
        return head + std::string(bytes - head.size(), 'v');
    };
    // The NUL line is built with an explicit length of 22, because a string made from the bare
    // literal would end at the NUL. The run of x's is one line of 196608 bytes, and the record
    // after it must still be found.
    std::string text = txt_line("fits.test", kDnsCacheMaxLineBytes) + "\n" +
                       txt_line("over.test", kDnsCacheMaxLineBytes + 1) + "\n" + "after.test A 10.0.0.1\n" +
                       std::string("nul.test A\0x 10.0.0.2\n", 22) + /* a NUL in the type field */
                       std::string(3 * 65536, 'x') + "\n" + "after2.test A 10.0.0.3\n";
    /* Then enough records that some straddle every read of the file. */
    for (int i = 0; i < 5000; i++)
        text += "bulk" + std::to_string(i) + ".test A 10.1." + std::to_string(i / 250) + "." +
                std::to_string(i % 250) + "\n";
    text += "last.test A 10.0.0.4"; /* no newline at the end */
    home.write(cache, text);

    EXPECT_EQ(query(u"fits.test", DNS_TYPE_TEXT).size(), 1u);
    query(u"over.test", DNS_TYPE_TEXT, DNS_INFO_NO_RECORDS);
    EXPECT_EQ(query(u"after.test", DNS_TYPE_A).size(), 1u);
    query(u"nul.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
    EXPECT_EQ(query(u"after2.test", DNS_TYPE_A).size(), 1u);
    int found = 0;
    for (int i = 0; i < 5000; i++) {
        std::u16string name = ascii16("bulk" + std::to_string(i) + ".test");
        std::vector<Answer> got = query(name.c_str(), DNS_TYPE_A);
        found += got.size() == 1 && got[0].value == "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    }
    EXPECT_EQ(found, 5000);
    EXPECT_EQ(query(u"last.test", DNS_TYPE_A).size(), 1u);
}

TEST_F(Dns, FileIsReadAgainWhenItChanges)
{
    home.write(cache, "a.test A 1.1.1.1\n");
    EXPECT_EQ(query(u"a.test", DNS_TYPE_A).size(), 1u);
    // The changes follow each other without a pause, so a reader that went only by a modification
    // time in whole seconds could miss them.
    home.write(cache, "a.test A 2.2.2.2\nb.test A 3.3.3.3\n"); /* replaced */
    EXPECT_EQ(query(u"a.test", DNS_TYPE_A), (std::vector<Answer>{{u"a.test", DNS_TYPE_A, "2.2.2.2"}}));
    home.append(cache, "a.test A 4.4.4.4\n"); /* grown in place */
    EXPECT_EQ(query(u"a.test", DNS_TYPE_A).size(), 2u);
    home.remove(cache); /* a missing file is an empty cache */
    query(u"a.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);

    /* DNSAPI_CACHE_FILE names another file. */
    home.write("other_cache.txt", "c.test A 5.5.5.5\n");
    // Set after earlier queries have used the default file, so the variable has to be looked at
    // again for later queries and not just at the first.
    setenv("DNSAPI_CACHE_FILE", home.path("other_cache.txt").c_str(), 1);
    EXPECT_EQ(query(u"c.test", DNS_TYPE_A).size(), 1u);
}

TEST_F(Dns, NonAsciiNamesInUtf16)
{
    // The literals are split after \xbc because a hex escape takes all hex digits that follow, and
    // the "c" of "cher" is one.
    home.write(cache, "b\xc3\xbc" "cher.example A 5.6.7.8\n"
                      "WWW.b\xc3\xbc" "cher.example CNAME b\xc3\xbc" "cher.example\n"
                      "\xf0\x9f\x98\x80.test A 6.6.6.6\n");
    EXPECT_EQ(query(u"b\u00fccher.example", DNS_TYPE_A),
              (std::vector<Answer>{{u"b\u00fccher.example", DNS_TYPE_A, "5.6.7.8"}}));
    EXPECT_EQ(query(u"www.b\u00fccher.example", DNS_TYPE_A),
              (std::vector<Answer>{{u"WWW.b\u00fccher.example", DNS_TYPE_CNAME, "b\xc3\xbc" "cher.example"},
                                   {u"b\u00fccher.example", DNS_TYPE_A, "5.6.7.8"}}));
    // This character lies outside the 16-bit range, so its four UTF-8 bytes have to become a
    // surrogate pair, two WCHARs, to match the name asked for.
    EXPECT_EQ(query(u"\U0001F600.test", DNS_TYPE_A).size(), 1u);
    /* Case folding is ASCII only, as in DNS. */
    query(u"B\u00dcCHER.example", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
}

/* The cache list of DNSAPI.so, found as the module finds it. */
struct CacheTable : Dns {
    HMODULE dnsapi = nullptr;
    DnsGetCacheDataTable_fn get_table = nullptr;
    DnsApiFree_fn api_free = nullptr;

    void SetUp() override
    {
        Dns::SetUp();
        /* No records learnt from this host's own DNS traffic: these tests
         * compare the whole list. */
        home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
        // The settings must be written before this line, because the library reads them while it
        // loads.
        dnsapi = LoadLibraryW(w(u"DNSAPI.dll"));
        ASSERT_NE(dnsapi, nullptr);
        /* Through void (*)(void), the generic function type, as GCC asks. */
        get_table = reinterpret_cast<DnsGetCacheDataTable_fn>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "DnsGetCacheDataTable")));
        api_free =
            reinterpret_cast<DnsApiFree_fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "DnsApiFree")));
        ASSERT_NE(get_table, nullptr);
        ASSERT_NE(api_free, nullptr);
    }
    void TearDown() override
    {
        // The handle is null if loading failed, and TearDown runs even after a fatal failure in
        // SetUp. get_table and api_free must not be called after this point.
        if (dnsapi)
            FreeLibrary(dnsapi);
        Dns::TearDown();
    }

    struct Key {
        std::u16string name;
        WORD type;
        bool operator==(const Key &o) const { return name == o.name && type == o.type; }
    };

    /* Lists the cache, checks each entry's fixed fields and frees the list
     * the way the module does: the name, then the entry. */
    std::vector<Key> list(BOOL expect = TRUE)
    {
        DNS_CACHE_ENTRY *e = reinterpret_cast<DNS_CACHE_ENTRY *>(1);
        // An empty cache returns TRUE with a null list and an unreadable one FALSE with a null
        // list, so only the return value tells them apart.
        EXPECT_EQ(get_table(&e), expect);
        std::vector<Key> keys;
        if (!expect) {
            EXPECT_EQ(e, nullptr);
            return keys;
        }
        while (e) {
            // Read before the entry is freed, since the link lives inside it.
            DNS_CACHE_ENTRY *next = e->pNext;
            EXPECT_EQ(e->wDataLength, 0);
            EXPECT_EQ(e->wExtraType, 0);
            keys.push_back({u16(e->pszName), e->wType});
            // The name is an allocation of its own and its pointer is kept in the entry, so it has
            // to go first.
            api_free(e->pszName);
            api_free(e);
            e = next;
        }
        return keys;
    }
};

TEST_F(CacheTable, OneEntryPerNameAndTypeInFileOrder)
{
    home.write(cache, "b.test A 1.1.1.1\n"
                      "a.test CNAME b.test\n"
                      "B.TEST A 2.2.2.2\n"
                      "b.test AAAA ::1\n"
                      "c.test mx mail.c.test\n"
                      "b\xc3\xbc.test ptr host.test\n");
    // Six lines give five entries: "B.TEST A" is the same name and type as the first line, and the
    // first spelling stays. The AAAA line for b.test is an entry of its own, and types in lower
    // case are accepted.
    EXPECT_EQ(list(), (std::vector<Key>{{u"b.test", DNS_TYPE_A},
                                        {u"a.test", DNS_TYPE_CNAME},
                                        {u"b.test", DNS_TYPE_AAAA},
                                        {u"c.test", DNS_TYPE_MX},
                                        {u"b\u00fc.test", DNS_TYPE_PTR}}));
}

TEST_F(CacheTable, MissingFileIsEmptyAndUnreadableFileFails)
{
    home.remove(cache);
    EXPECT_TRUE(list().empty());

    /* A folder where the file should be cannot be read as a cache. */
    setenv("DNSAPI_CACHE_FILE", home.path("var").c_str(), 1);
    list(FALSE);
    // An unreadable cache is reported as a server failure, distinct from the no-records status
    // that a missing file gives.
    query(u"a.test", DNS_TYPE_A, DNS_ERROR_RCODE_SERVER_FAILURE);
    unsetenv("DNSAPI_CACHE_FILE");
    // The default file is still missing, so this is an empty success again; the failure before it
    // must not stick.
    EXPECT_TRUE(list().empty());
}

/* Runs call() on a thread of its own and waits for it at most a few
 * seconds; when it has not returned by then, unblock() is run so that the
 * thread can end, and false is returned. */
template <typename Call> bool returns_promptly(Call call, const std::function<void()> &unblock)
{
    // The future of std::async waits for its thread when destroyed, so a blocked call would hang
    // the test run if nothing released it.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    unblock();
    // The thread must have ended before the return, because the callers' lambdas use their local
    // variables by reference.
    done.wait();
    return false;
}

/* Opening a FIFO for writing lets a reader blocked in opening it go on. */
void feed_fifo(const std::string &path)
{
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
    // this cannot block itself. The close that follows gives a released reader end of file.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

TEST_F(CacheTable, AnythingButARegularFileIsUnreadableWithoutBlocking)
{
    std::string fifo = home.path(cache);
    home.remove(cache);
    // The FIFO is put at the default cache path, so the first case reaches it with no variable
    // set.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct {
        const char *what;
        std::string path; /* "" for the default place */
    } cases[] = {{"a FIFO", ""}, {"a device", "/dev/zero"}, {"a folder", home.path("var")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path.empty())
            unsetenv("DNSAPI_CACHE_FILE");
        else
            setenv("DNSAPI_CACHE_FILE", c.path.c_str(), 1);
        // The list and the query are timed separately, as either of them could be the one that
        // blocks.
        EXPECT_TRUE(returns_promptly([&] { list(FALSE); }, [&] { feed_fifo(fifo); }));
        EXPECT_TRUE(returns_promptly([&] { query(u"a.test", DNS_TYPE_A, DNS_ERROR_RCODE_SERVER_FAILURE); },
                                     [&] { feed_fifo(fifo); }));
    }
    /* A regular file in its place is read again. */
    unsetenv("DNSAPI_CACHE_FILE");
    // The FIFO has to go first so that the write creates a regular file in its place.
    home.remove(cache);
    home.write(cache, "a.test A 1.1.1.1\n");
    EXPECT_EQ(list(), (std::vector<Key>{{u"a.test", DNS_TYPE_A}}));
}

TEST_F(CacheTable, LiveRecordsExpireByTtlWhileFileRecordsStay)
{
    home.write(cache, "file.test A 1.1.1.1\n");
    // Freezes the cache's clock, so the TTLs below are exact and the test need not sleep.
    clt_dns_cache_test_set_now(1000);
    ASSERT_EQ(clt_dns_cache_add("live.test", DNS_TYPE_A, "3.3.3.3", 60), 0);
    ASSERT_EQ(clt_dns_cache_add("file.test", DNS_TYPE_A, "4.4.4.4", 10), 0);
    ASSERT_EQ(clt_dns_cache_add("zero.test", DNS_TYPE_A, "5.5.5.5", 0), 0); /* not kept */
    // The live file.test record has the same name and type as the one in the file and adds no
    // entry here, though the query below returns both addresses.
    EXPECT_EQ(list(), (std::vector<Key>{{u"file.test", DNS_TYPE_A}, {u"live.test", DNS_TYPE_A}}));
    EXPECT_EQ(query(u"file.test", DNS_TYPE_A).size(), 2u); /* file first, then live */

    DNS_RECORDW *r = nullptr;
    // Added at 1000 for 60 seconds, the record ends at 1060, so at 1059 the reported TTL is the 1
    // second left and not the original 60.
    clt_dns_cache_test_set_now(1059);
    ASSERT_EQ(DnsQuery_W(w(u"live.test"), DNS_TYPE_A, 0, nullptr, &r, nullptr), 0);
    EXPECT_EQ(r->dwTtl, 1u);
    DnsFree(r, DnsFreeRecordList);

    /* Renewing the same record restarts its TTL. */
    ASSERT_EQ(clt_dns_cache_add("LIVE.test", DNS_TYPE_A, "3.3.3.3", 60), 0);
    clt_dns_cache_test_set_now(1118);
    EXPECT_EQ(query(u"live.test", DNS_TYPE_A).size(), 1u);
    clt_dns_cache_test_set_now(1119);
    query(u"live.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS);
    // The live address ended at 1010, 10 seconds after it was added. The one from the file has no
    // TTL to run out, so the count falls from 2 to 1.
    EXPECT_EQ(query(u"file.test", DNS_TYPE_A).size(), 1u);
    EXPECT_EQ(list(), (std::vector<Key>{{u"file.test", DNS_TYPE_A}}));

    // Input that cannot become a record is refused with -1: a value that does not parse for its
    // type, a name with a space in it, a null name.
    EXPECT_EQ(clt_dns_cache_add("x.test", DNS_TYPE_A, "not-an-address", 60), -1);
    EXPECT_EQ(clt_dns_cache_add("bad name", DNS_TYPE_A, "1.2.3.4", 60), -1);
    EXPECT_EQ(clt_dns_cache_add(nullptr, DNS_TYPE_A, "1.2.3.4", 60), -1);
}

/* config/dns_client.ini as the listener reads it when DNSAPI.so loads. */
struct DnsClientConfig : CacheTable {
    // decltype only borrows the signature for the pointer; the function called is the one looked
    // up in the loaded library.
    decltype(&clt_dns_client_read_config) read_config = nullptr;
    const char *ini = "config/dns_client.ini";

    void SetUp() override
    {
        CacheTable::SetUp();
        read_config = reinterpret_cast<decltype(&clt_dns_client_read_config)>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(dnsapi, "clt_dns_client_read_config")));
        ASSERT_NE(read_config, nullptr);
    }
    clt_dns_client_config read(int expect_rc)
    {
        clt_dns_client_config c;
        // Fills the struct with a pattern first, so a field that the reader leaves unset cannot
        // pass for a default.
        memset(&c, 0x5a, sizeof c);
        // The return value is 0 for a file that was read, 1 for a missing one and -1 for one that
        // cannot be used.
        EXPECT_EQ(read_config(home.path(ini).c_str(), &c), expect_rc);
        return c;
    }
};

TEST_F(DnsClientConfig, TtlFloorIsTakenInItsRangeAndOtherwiseDefaults)
{
    const uint32_t def = kDnsLiveDefaultTtlFloor;
    struct {
        const char *text;
        int live;
        uint32_t floor;
        bool problem;
    } cases[] = {
        {"[dns_client]\nlive = 1\nttl_floor = 60\n", 1, 60, false},
        {"[dns_client]\nttl_floor = 0\n", 1, 0, false},
        {"[dns_client]\nttl_floor = 86400\n", 1, 86400, false},
        {"[dns_client]\n\tttl_floor\t=\t120\r\nlive = 0\r\n", 0, 120, false},
        {"[dns_client]\nttl_floor = 7\nttl_floor = 9\n", 1, 9, false}, /* the last counts */
        {"[dns_client]\nttl_floor =\n", 1, def, false},                /* empty: the default */
        {"[dns_client]\nlive = 1\n", 1, def, false},
        {"[other]\nttl_floor = 5\n[dns_client]\n", 1, def, false},
        {"[dns_client]\nttl_floor = 86401\n", 1, def, true},
        {"[dns_client]\nttl_floor = -5\n", 1, def, true},
        {"[dns_client]\nttl_floor = +5\n", 1, def, true},
        {"[dns_client]\nttl_floor = 5s\n", 1, def, true},
        {"[dns_client]\nttl_floor = 99999999999999999999\n", 1, def, true},
        {"[dns_client]\nttl_floor = 0x10\nlive = 0\n", 0, def, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        home.write(ini, c.text);
        clt_dns_client_config got = read(0);
        EXPECT_EQ(got.live, c.live);
        EXPECT_EQ(got.ttl_floor, c.floor);
        EXPECT_EQ(got.problem[0] != 0, c.problem) << got.problem;
        if (c.problem) {
            EXPECT_NE(std::string(got.problem).find("ttl_floor"), std::string::npos) << got.problem;
        }
    }
    /* The file a new installation starts with says the default, clean. */
    clt_dns_client_config shipped;
    EXPECT_EQ(read_config((staged_agent_dir() + "/config/dns_client.ini").c_str(), &shipped), 0);
    EXPECT_EQ(shipped.live, 1);
    EXPECT_EQ(shipped.ttl_floor, kDnsLiveDefaultTtlFloor);
    EXPECT_STREQ(shipped.problem, "");
}

/* Each setting is the value the table of keys says its reader uses, and a
 * ttl_floor not taken is said. */
TEST_F(DnsClientConfig, EachSettingIsWhatTheTableSays)
{
    for (const char *key : {"live", "ttl_floor"}) {
        const config_key &k = config_key_of("dns_client.ini", "dns_client", key);
        for (const auto &v : config_values_for(k)) {
            SCOPED_TRACE(std::string(key) + " = " + config_shown(v));
            home.write(ini, "[dns_client]\n" + config_line(key, v));
            clt_dns_client_config got = read(0);
            key_reading want = config_read(k, v);
            EXPECT_EQ(std::string(key) == "live" ? got.live : (long long)got.ttl_floor, want.number);
            bool said = std::string(key) == "ttl_floor" && !want.taken && !key_missing(k, v ? v->c_str() : nullptr);
            EXPECT_EQ(got.problem[0] != 0, said) << got.problem;
        }
    }
}

TEST_F(DnsClientConfig, MissingUnusableOrOversizedFileGivesTheDefaults)
{
    // SetUp has already written this file, so it must be removed to test a missing one.
    home.remove(ini);
    clt_dns_client_config c = read(1);
    EXPECT_EQ(c.live, 1);
    EXPECT_EQ(c.ttl_floor, kDnsLiveDefaultTtlFloor);
    EXPECT_STREQ(c.problem, "");

    // The two setting lines take 27 bytes, so the file is 27 bytes over the bound. The valid
    // setting stands at the very front, yet the default is expected: an oversized file is refused
    // whole, not read up to the bound.
    std::string big = "[dns_client]\nttl_floor = 5\n" + std::string(kDnsClientIniMaxBytes, ';');
    home.write(ini, big);
    c = read(-1);
    EXPECT_EQ(c.ttl_floor, kDnsLiveDefaultTtlFloor);
    EXPECT_NE(std::string(c.problem).find("larger"), std::string::npos) << c.problem;

    /* Just at the bound it is still read. */
    big.resize(kDnsClientIniMaxBytes);
    home.write(ini, big);
    EXPECT_EQ(read(0).ttl_floor, 5u);

    // mkfifo fails if the name exists, so the regular file goes first; the same holds for the
    // mkdir below.
    home.remove(ini);
    std::string fifo = home.path(ini);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(returns_promptly(
        [&] {
            clt_dns_client_config f = read(-1);
            EXPECT_EQ(f.live, 1);
            EXPECT_EQ(f.ttl_floor, kDnsLiveDefaultTtlFloor);
            EXPECT_NE(std::string(f.problem).find("not a regular file"), std::string::npos) << f.problem;
        },
        [&] { feed_fifo(fifo); }));
    home.remove(ini);
    // `fifo` is only the path of the ini file, and now a folder stands there. It must be refused
    // with the same message as the FIFO.
    ASSERT_EQ(mkdir(fifo.c_str(), 0700), 0);
    EXPECT_NE(std::string(read(-1).problem).find("not a regular file"), std::string::npos);
}

} // namespace
