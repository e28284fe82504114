/*
 * The smaller facilities: paths, file names, checksums, host names, modules,
 * locks, timers and keep-alive files (what is planted in var/run is in
 * misc_posix_test.cpp).
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "platform/win32.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"
#include "tests/tavbase/keepalive_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each test calls the library directly and compares its return value with an output buffer, a file
// on disk or the last-error code. Success is not signalled in one way: most calls return 0,
// get_ipaddr_by_host returns non-zero, and tav_file_changed returns 1 for a change. Several tests
// depend on the order of calls, because state lives between them: a stamp carries one look over to
// the next, a mutex handle goes from init to destroy, and modules registered after
// load_keepalive_resource are rewritten until the unload. The file tests work below a home folder,
// so their paths come from home.path() or a leading '@'.
TEST(Paths, LeadingAtIsTheAgentDirectory)
{
    TestHome home;
    char out[512];
    ASSERT_EQ(0, dirutils_path_transform("@/../config/clt_net.ini", out, sizeof out));
    // Only the '@' is replaced; the "/../" after it stays in the result as text and is not
    // resolved.
    EXPECT_EQ(home.bin() + "/../config/clt_net.ini", out);
    ASSERT_EQ(0, dirutils_path_transform("/etc/hosts", out, sizeof out));
    EXPECT_STREQ("/etc/hosts", out);
    ASSERT_EQ(0, dirutils_path_transform("a@b", out, sizeof out)); /* only a leading '@' */
    EXPECT_STREQ("a@b", out);
    // The agent directory takes the place of '@', then come "/x" and the terminator. For a
    // directory of 10 characters that is 10 + 2 + 1 = 13 bytes: a size of 13 succeeds and 12
    // fails.
    size_t exact = home.bin().size() + strlen("/x") + 1;
    EXPECT_EQ(0, dirutils_path_transform("@/x", out, exact));
    EXPECT_EQ(-1, dirutils_path_transform("@/x", out, exact - 1));
    // Three characters need four bytes with the terminator, so this fails instead of handing back
    // a cut text.
    EXPECT_EQ(-1, dirutils_path_transform("abc", out, 3));
    EXPECT_EQ(-1, dirutils_path_transform(nullptr, out, sizeof out));
    EXPECT_EQ(-1, dirutils_path_transform("abc", nullptr, 10));
}

TEST(Texts, Basename)
{
    // Both separators count, and the name begins after the last of either kind: in
    // "mixed/dir\\name.cpp" that is the backslash. A path with nothing after its last separator
    // gives a null pointer, not an empty string, so callers must check for it.
    struct {
        const char *path, *expected;
    } cases[] = {
        {"C:\\Windows\\System32\\svchost.exe", "svchost.exe"},
        {"/usr/bin/curl", "curl"},
        {"clt_net", "clt_net"},
        {"mixed/dir\\name.cpp", "name.cpp"},
        {"dir/", nullptr},
        {"dir\\", nullptr},
        {"/", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = basename(c.path);
        if (c.expected)
            EXPECT_STREQ(c.expected, got) << c.path;
        else
            EXPECT_EQ(nullptr, got) << (c.path ? c.path : "(null)");
    }
}

TEST(Texts, Crc32IsZlibs)
{
    // 0xCBF43926 is the well-known check value of CRC-32 for the nine digits. Empty input gives 0,
    // and a null pointer is accepted with length 0.
    EXPECT_EQ(0xCBF43926u, velmar_crc32("123456789", 9));
    EXPECT_EQ(0u, velmar_crc32("", 0));
    EXPECT_EQ(0u, velmar_crc32(nullptr, 0));
}

TEST(Texts, HostNamesAndAddresses)
{
    // The call is given no buffer size, so the caller must provide room for the longest dotted
    // address: 15 characters and the terminator.
    char out[16];
    ASSERT_NE(0, get_ipaddr_by_host("127.0.0.1", out));
    EXPECT_STREQ("127.0.0.1", out);
    ASSERT_NE(0, get_ipaddr_by_host("localhost", out)); /* from /etc/hosts */
    EXPECT_STREQ("127.0.0.1", out);
    ASSERT_NE(0, get_ipaddr_by_host("255.255.255.255", out)); /* the longest text fits */
    EXPECT_STREQ("255.255.255.255", out);
    // The .invalid domain is reserved and never resolves, so this failure does not depend on the
    // network.
    EXPECT_EQ(0, get_ipaddr_by_host("no-such-host.invalid", out));
    EXPECT_EQ(0, get_ipaddr_by_host("", out));
    EXPECT_EQ(0, get_ipaddr_by_host(nullptr, out));
}

TEST(Files, ChangeIsSeenOnceAndEveryKindOfChangeCounts)
{
    TestHome home;
    const std::string a = home.path("config/a.ini"), b = home.path("config/b.ini");
    // A zeroed stamp means that nothing was looked at yet. The first call therefore reports a
    // change even for a missing file, and only the second one settles to "unchanged".
    tav_file_stamp stamp{};
    EXPECT_EQ(1, tav_file_changed(&stamp, a.c_str())) << "the first look";
    EXPECT_EQ(0, stamp.exists);
    EXPECT_EQ(0, tav_file_changed(&stamp, a.c_str())) << "still missing";
    home.write("config/a.ini", "x = 1\n");
    EXPECT_EQ(1, tav_file_changed(&stamp, a.c_str())) << "appeared";
    EXPECT_EQ(0, tav_file_changed(&stamp, a.c_str()));
    home.write("config/a.ini", "x = 1\n"); /* same text, renamed over: a new file */
    EXPECT_EQ(1, tav_file_changed(&stamp, a.c_str()));
    home.write("config/b.ini", "x = 1\n");
    // The stamp also remembers which path it describes: b.ini holds the same text as a.ini, yet
    // switching to it counts as a change.
    EXPECT_EQ(1, tav_file_changed(&stamp, b.c_str())) << "another path";
    home.remove("config/b.ini");
    EXPECT_EQ(1, tav_file_changed(&stamp, b.c_str())) << "vanished";
    EXPECT_EQ(0, tav_file_changed(&stamp, b.c_str()));
}

TEST(FileStamp, LooksAtMostOncePerIntervalUnlessAnotherPathOrForgotten)
{
    TestHome home;
    home.write("config/a.ini", "x = 1\n");
    home.write("config/b.ini", "x = 1\n");
    const std::string a = home.path("config/a.ini"), b = home.path("config/b.ini");
    const uint32_t minute = 60000; /* no test runs long enough to reach it */
    tav_file_stamp stamp{};
    EXPECT_EQ(1, tav_file_changed_every(&stamp, a.c_str(), minute)) << "the first look";
    EXPECT_EQ(1, stamp.exists);
    /* Removed behind the base library's back (TestHome would make it look). */
    std::remove(a.c_str());
    // Within the interval the file system is not consulted, so the removal goes unnoticed and the
    // answer is "unchanged".
    EXPECT_EQ(0, tav_file_changed_every(&stamp, a.c_str(), minute)) << "not looked at yet";
    EXPECT_EQ(0, tav_file_changed_every(&stamp, a.c_str(), minute));
    tavbase_test_forget_file_looks();
    EXPECT_EQ(1, tav_file_changed_every(&stamp, a.c_str(), minute)) << "looked again: gone";
    EXPECT_EQ(0, stamp.exists);
    EXPECT_EQ(1, tav_file_changed_every(&stamp, b.c_str(), minute)) << "another path, at once";
    EXPECT_EQ(0, tav_file_changed_every(&stamp, b.c_str(), minute));
    EXPECT_EQ(0, tav_file_changed_every(&stamp, b.c_str(), 0)) << "interval 0 looks: unchanged";
}

TEST(Modules, OpenLookUpAndFailures)
{
    TestHome home;
    // Cleared first, so that the code checked below can only come from dll_open and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_EQ(nullptr, dll_open("zel_no_such_module.9.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, dll_open(nullptr));

    void *m = dll_open("DNSAPI.dll"); /* @/DNSAPI.so, @\\DNSAPI.dll */
    ASSERT_NE(nullptr, m);
    SetLastError(0);
    EXPECT_EQ(nullptr, dll_get_addr(m, "no_such_symbol_here"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    dll_close(m);

    std::string symbol;
    // The call also fills in symbol, which the lookup below needs, so it has to come first.
    void *z = dll_open(system_library(&symbol).c_str()); /* other names are opened as given */
    ASSERT_NE(nullptr, z);
    EXPECT_NE(nullptr, dll_get_addr(z, symbol.c_str()));
    dll_close(z);
    dll_close(nullptr);
}

TEST(Locks, MutexSerialisesThreads)
{
    th_mutex_t mutex = nullptr;
    ASSERT_EQ(0, th_mutex_init(&mutex));
    long counter = 0; /* plain on purpose: only the mutex protects it */
    std::vector<std::thread> threads;
    // Four threads add 10000 each, so the total must be 40000; increments that overlapped would
    // lose some and leave it lower.
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; j++) {
                // A failed ASSERT here returns from the lambda only: it ends this thread's loop,
                // not the test.
                ASSERT_EQ(0, th_mutex_lock(&mutex));
                counter++;
                ASSERT_EQ(0, th_mutex_unlock(&mutex));
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(40000, counter);
    th_mutex_destroy(&mutex);
    EXPECT_EQ(nullptr, mutex);
    // Destroying resets the handle to null, and locking a null handle reports an error.
    EXPECT_NE(0, th_mutex_lock(&mutex));
    th_mutex_destroy(&mutex); /* twice is harmless */
}

TEST(Timers, MonotonicUnlessTheTestClockIsSet)
{
    ASSERT_EQ(0, timer_init());
    uint64_t a = timer_ticks2ms(timer_get_ticks());
    uint64_t b = timer_ticks2ms(timer_get_ticks());
    EXPECT_LE(a, b);
    tavbase_test_set_clock_ms(1766412000123ull);
    EXPECT_EQ(1766412000123ull, timer_ticks2ms(timer_get_ticks()));
    // The test clock may also jump backwards; its value is returned exactly as set.
    tavbase_test_set_clock_ms(5);
    EXPECT_EQ(5u, timer_ticks2ms(timer_get_ticks()));
    // The test clock is global state, so it is cleared before the test ends. The real clock then
    // carries on from no earlier than b.
    tavbase_test_clear_clock();
    EXPECT_GE(timer_ticks2ms(timer_get_ticks()), b);
}


TEST_F(KeepAliveTest, HeartbeatFileAndItsMode)
{
    // With the folder gone, loading has to create it, which makes the mode checked below the one
    // that loading gives.
    home.remove("var/run");
    ASSERT_EQ(0, load_keepalive_resource());
    EXPECT_MODE(0700, home.path("var/run"));
    ASSERT_EQ(0, reg_module("clt_net", 180));
    std::string text = home.read("var/run/keepalive_clt_net");
    long long secs = 0;
    int timeout = 0;
    char nl = 0;
    // The %c takes the character right after the timeout. A text ending in "180" without a newline
    // would convert only two fields and fail here.
    ASSERT_EQ(3, sscanf(text.c_str(), "%lld %d%c", &secs, &timeout, &nl)) << text;
    EXPECT_EQ(180, timeout);
    EXPECT_EQ('\n', nl);
    EXPECT_LE(llabs(secs - (long long)time(nullptr)), 3600); /* the real clock, not a test one */
    EXPECT_MODE(0600, home.path("var/run/keepalive_clt_net"));

    /* update_module_time rewrites every registered module's file. */
    ASSERT_EQ(0, reg_module("other.1", 30));
    // The marker text makes a rewrite visible even when it falls in the same second as the
    // registration.
    home.write("var/run/keepalive_clt_net", "stale\n");
    update_module_time(nullptr);
    EXPECT_NE("stale\n", home.read("var/run/keepalive_clt_net"));
    EXPECT_MODE(0600, home.path("var/run/keepalive_clt_net"));
    EXPECT_NE(std::string::npos, home.read("var/run/keepalive_other.1").find(" 30\n"));

    /* Once unloaded, nothing is rewritten and the files stay. */
    unload_keepalive_resource();
    home.write("var/run/keepalive_clt_net", "stale\n");
    update_module_time(nullptr);
    EXPECT_EQ("stale\n", home.read("var/run/keepalive_clt_net"));
}

TEST_F(KeepAliveTest, NamesThatCouldLeaveTheFolderAreRefused)
{
    // Registration also fails when loading did not succeed, so this must pass for the refusals
    // below to say anything about the names.
    ASSERT_EQ(0, load_keepalive_resource());
    // One character over the limit; the last check of this test shows that 64 are still accepted.
    const std::string long_name(65, 'a');
    for (const char *bad : {"../escape", "a/b", "", "..", ".", "sp ace", "tab\t", long_name.c_str()})
        EXPECT_NE(0, reg_module(bad, 10)) << bad;
    EXPECT_NE(0, reg_module(nullptr, 10));
    EXPECT_NE(0, reg_module("clt_net", -1));
    EXPECT_EQ("", home.read("var/escape"));
    EXPECT_EQ(0, reg_module(std::string(64, 'b').c_str(), 10));
}

} // namespace
