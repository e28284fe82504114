/*
 * modules_test.cpp - the sibling-module stand-ins, loaded from a test
 * installation as the module would load them: the switch block and its
 * refill, the host header, the upload spool.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "clt_net/log_ctm_header.h"
#include "clt_net/switch_block.h"
#include "clt_net/upload.h"
#include "tests/agent/module_handle.h"
#include "tests/support/test_home.h"

namespace {

/* ---- module switch ------------------------------------------------------ */

struct Switches {
    int32_t layout;
    int valid, netinfo_a, dns_a, etw_a, netinfo_b, dns_b, etw_b;
    // Compares both sets of switches, so a case also checks that the set its layout does not
    // select holds zeros.
    bool operator==(const Switches &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Switches &s)
{
    return os << "layout " << s.layout << " valid " << s.valid << " a " << s.netinfo_a << "/"
              << s.dns_a << "/" << s.etw_a << " b " << s.netinfo_b << "/" << s.dns_b << "/"
              << s.etw_b;
}

// Loads each field by itself in relaxed order, since the library may be refilling the block
// meanwhile. A reading taken during a refill can mix old and new fields, which is why the tests
// poll until the whole reading matches.
Switches read_block(switch_block *b)
{
    // Loading as int16_t keeps the sign: etw = -1 reads back as -1, not 65535.
    auto ld16 = [](int16_t &f) { return (int)std::atomic_ref<int16_t>(f).load(std::memory_order_relaxed); };
    return {std::atomic_ref<int32_t>(b->layout).load(std::memory_order_relaxed),
            (int)std::atomic_ref<uint16_t>(b->valid).load(std::memory_order_relaxed),
            ld16(b->netinfo_a), ld16(b->dns_a), ld16(b->etw_a),
            ld16(b->netinfo_b), ld16(b->dns_b), ld16(b->etw_b)};
}

TEST(ModuleSwitchTest, BlockFollowsTheFileAndItsLayout)
{
    TestHome home;
    // Taken away before the load, so that the first reading shows the defaults and not a file's
    // values.
    home.remove("config/module_switch.ini");
    ModuleHandle mod(home, "zel_module_switch.1.so");
    ASSERT_TRUE(mod.loaded()) << dlerror();
    auto *block = static_cast<switch_block *>(mod.symbol("g_ms_conf"));
    ASSERT_NE(block, nullptr);

    /* No file: every switch on, layout 0. */
    EXPECT_EQ(read_block(block), (Switches{0, 1, 1, 1, 1, 0, 0, 0}));

    // The layout picks the set that is filled: with layout 1 the values 3, 0 and -1 land in the b
    // set and the a set reads zeros. A key left out gets its default: the second case names no
    // valid and reads 1, the third names only valid and its a set reads 1, 1, 1.
    const struct {
        const char *ini;
        Switches expect;
    } cases[] = {
        {"[switch]\nvalid = 1\nlayout = 0\nnetinfo = 0\ndns = 256\netw = 2\n",
         {0, 1, 0, 256, 2, 0, 0, 0}},
        {"[switch]\nlayout = 1\nnetinfo = 3\ndns = 0\netw = -1\n", {1, 1, 0, 0, 0, 3, 0, -1}},
        {"[switch]\nvalid = 0\n", {0, 0, 1, 1, 1, 0, 0, 0}},
        {"[other]\nnetinfo = 0\n", {0, 1, 1, 1, 1, 0, 0, 0}},
        {"[switch]\nnetinfo = 65537\n", {0, 1, 1, 1, 1, 0, 0, 0}},
    };
    // One loaded library takes the cases in turn, so each also checks that nothing stays from the
    // one before: after layout 1 the third case has to come back to layout 0 with the b set
    // cleared.
    for (const auto &c : cases) {
        home.write("config/module_switch.ini", c.ini);
        /* Refilled within a second; the bound here is generous. */
        EXPECT_TRUE(eventually([&] { return read_block(block) == c.expect; }))
            << c.ini << "got " << read_block(block);
    }
    home.remove("config/module_switch.ini");
    EXPECT_TRUE(eventually([&] { return read_block(block) == (Switches{0, 1, 1, 1, 1, 0, 0, 0}); }))
        << "a removed file means defaults again";
}

TEST(ModuleSwitchTest, FileReadWhenTheLibraryLoads)
{
    TestHome home;
    home.write("config/module_switch.ini", "[switch]\nlayout = 2\nnetinfo = 0\ndns = 5\n");
    ModuleHandle mod(home, "zel_module_switch.1.so");
    auto *block = static_cast<switch_block *>(mod.symbol("g_ms_conf"));
    ASSERT_NE(block, nullptr);
    // Layout 2 selects the b set just as 1 does; etw is not in the file and reads 1.
    EXPECT_TRUE(eventually([&] { return read_block(block) == (Switches{2, 1, 0, 0, 0, 0, 5, 1}); }))
        << read_block(block);
}

/* ---- host state --------------------------------------------------------- */

class HostStateTest : public ::testing::Test {
protected:
    TestHome home;
    // Members are built in this order and destroyed in reverse, so home has to stand before mod:
    // the load needs the installation's folder, and the library is closed before home goes.
    ModuleHandle mod{home, "zel_host_state.3.so"};
    get_log_ctm_header_util_fn get = nullptr;

    void SetUp() override
    {
        get = (get_log_ctm_header_util_fn)mod.symbol("get_log_ctm_header_util");
        ASSERT_NE(get, nullptr);
    }
};

// Gives an empty text when the file cannot be read, which the caller takes as the sign to try
// another path.
std::string first_line(const char *path)
{
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

TEST_F(HostStateTest, FactsOfThisHost)
{
    log_ctm_header h;
    // A pattern rather than zeros, so that a call which merely clears the reserved bytes shows up
    // too.
    memset(&h, 0xAB, sizeof h);
    ASSERT_EQ(get(&h), 0);
    EXPECT_TRUE(std::regex_match(h.time_text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << h.time_text;
    uint64_t now_ms = (uint64_t)time(nullptr) * 1000;
    // Both times are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap to a huge number whenever it came out negative. now_ms is in whole seconds and can lag
    // by up to 999 ms, well inside the 60 s allowed.
    EXPECT_LT(h.timestamp > now_ms ? h.timestamp - now_ms : now_ms - h.timestamp, 60000u);
    for (uint8_t b : h.reserved)
        EXPECT_EQ(b, 0xAB) << "reserved bytes are left alone";
    ASSERT_NE(h.host_uuid, nullptr);
    ASSERT_NE(h.host_ip, nullptr);
    ASSERT_NE(h.ip_list, nullptr);
    std::string machine_id = first_line("/etc/machine-id");
    if (machine_id.empty())
        machine_id = first_line("/var/lib/dbus/machine-id");
    EXPECT_EQ(h.host_uuid, machine_id);
    std::string list = h.ip_list, ip = h.host_ip;
    EXPECT_EQ(list.find("127."), std::string::npos) << list;
    if (!list.empty()) {
        EXPECT_NE(("," + list + ",").find("," + ip + ","), std::string::npos) << ip << " in " << list;
    }

    // The number is taken as found, with no fixed start expected; only the step of one between two
    // successful calls is checked.
    uint64_t first = h.seq_id;
    ASSERT_EQ(get(&h), 0);
    EXPECT_EQ(h.seq_id, first + 1);
    EXPECT_EQ(get(nullptr), -1);
}

// Each call comes straight after the write with no wait, so a changed file has to show in the very
// next call.
TEST_F(HostStateTest, OverridesAndForcedFailureFollowTheFile)
{
    log_ctm_header h{};
    home.write("config/host_state.ini",
               "[host_state]\nhost_ip = 10.1.2.3\nhost_uuid = u-1\nip_list = 10.1.2.3,10.9.9.9\n");
    ASSERT_EQ(get(&h), 0);
    EXPECT_STREQ(h.host_ip, "10.1.2.3");
    EXPECT_STREQ(h.host_uuid, "u-1");
    EXPECT_STREQ(h.ip_list, "10.1.2.3,10.9.9.9");
    uint64_t seq = h.seq_id;

    home.write("config/host_state.ini", "[host_state]\nfail = 1\nhost_uuid = u-1\n");
    EXPECT_EQ(get(&h), -1);

    home.write("config/host_state.ini", "[host_state]\nhost_uuid = u-2\n");
    ASSERT_EQ(get(&h), 0);
    EXPECT_STREQ(h.host_uuid, "u-2");
    EXPECT_EQ(h.seq_id, seq + 1) << "a failed call takes no number";
}

/* Each text is cut to its field (127, 63 and 1023 bytes) where a character
 * ends: a cut inside one would put half a UTF-8 character into every report. */
TEST_F(HostStateTest, LongOverridesAreCutAtCharacterBoundaries)
{
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const std::string uuid = std::string(126, 'u') + e_acute; /* 128 bytes */
    const std::string ip = std::string(61, 'i') + euro;      /* 64 */
    const std::string list = std::string(1020, 'l') + smile; /* 1024 */
    home.write("config/host_state.ini",
               "[host_state]\nhost_uuid = " + uuid + "\nhost_ip = " + ip + "\nip_list = " + list + "\n");
    log_ctm_header h{};
    ASSERT_EQ(get(&h), 0);
    // A plain cut at 127 bytes would keep one of the two bytes of the last character, so the text
    // ends at 126. Likewise 63 would keep two bytes of three and 1023 three of four, which gives
    // 61 and 1020.
    EXPECT_EQ(std::string(h.host_uuid), uuid.substr(0, 126));
    EXPECT_EQ(std::string(h.host_ip), ip.substr(0, 61));
    EXPECT_EQ(std::string(h.ip_list), list.substr(0, 1020));

    /* A character that ends right at the field's end stays. */
    const std::string fits = std::string(125, 'u') + e_acute; /* 127 bytes */
    home.write("config/host_state.ini", "[host_state]\nhost_uuid = " + fits + "\n");
    ASSERT_EQ(get(&h), 0);
    EXPECT_EQ(std::string(h.host_uuid), fits);
}

/* ---- upload ------------------------------------------------------------- */

class UploadTest : public ::testing::Test {
protected:
    TestHome home;
    ModuleHandle mod{home, "zel_upload2mgr.2.so"};
    upload2mgr_fn upload = nullptr;

    void SetUp() override
    {
        upload = (upload2mgr_fn)mod.symbol("_upload2mgr");
        ASSERT_NE(upload, nullptr);
    }
    // The whole active file of a kind. It grows over a test, so a caller has to account for what
    // earlier uploads left in it.
    std::string spool(int kind) { return home.read("var/spool/upload2mgr/" + std::to_string(kind) + ".jsonl"); }
};

TEST_F(UploadTest, EachTextBecomesOnePrivateLine)
{
    ASSERT_EQ(upload(3, "{\"a\":1}", 7, 1), 0);
    // The text has 11 bytes and the length says 7, so the line ends before tail.
    ASSERT_EQ(upload(3, "{\"b\":2}tail", 7, 1), 0) << "only length bytes are written";
    ASSERT_EQ(upload(5, "{}", 2, 1), 0);
    EXPECT_EQ(spool(3), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(spool(5), "{}\n");
    struct stat st;
    ASSERT_EQ(stat(home.path("var/spool/upload2mgr/3.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UploadTest, ForcedResultWritesOnlyWhenNotNegative)
{
    const struct {
        const char *ini;
        int32_t result;
        bool written;
    } cases[] = {
        {"[upload]\nresult = 4\n", 4, true},
        {"[upload]\nresult = -2\n", -2, false},
        {"[upload]\nresult = -104\n", -104, false},
        {"[upload]\n", 0, true},
    };
    for (const auto &c : cases) {
        home.write("config/upload2mgr.ini", c.ini);
        // The spool keeps what earlier cases wrote, so each case is compared with what stood
        // before it: results 4 and 0 add a line, -2 and -104 leave the file as it was.
        std::string before = spool(3);
        EXPECT_EQ(upload(3, "{}", 2, 1), c.result) << c.ini;
        EXPECT_EQ(spool(3), before + (c.written ? "{}\n" : "")) << c.ini;
    }
}

TEST_F(UploadTest, BadArgumentsAndWriteFailures)
{
    std::string huge(1024 * 1024 + 1, 'x');
    EXPECT_EQ(upload(3, nullptr, 0, 1), -102);
    EXPECT_EQ(upload(3, "{\n}", 3, 1), -102) << "a newline would split the report";
    EXPECT_EQ(upload(3, huge.data(), (uint32_t)huge.size(), 1), -103);
    EXPECT_EQ(upload(3, huge.data(), 1024 * 1024, 1), 0) << "1 MiB itself is fine";
    // The three refused calls wrote nothing, so the file is the one accepted report and its
    // newline: 1048576 + 1 bytes.
    EXPECT_EQ(spool(3).size(), 1024u * 1024 + 1);

    /* The open spool's folder becomes a file: seen at the next look. */
    home.remove("var/spool/upload2mgr/3.jsonl");
    // rmdir takes only an empty folder, hence the spool file goes first; the write below needs the
    // name free to put a plain file there.
    rmdir(home.path("var/spool/upload2mgr").c_str());
    home.write("var/spool/upload2mgr", "not a folder");
    // Sets the clock a second ahead so that the next upload looks at the folder again instead of
    // going on with the file it has open.
    tavbase_test_set_clock_ms(timer_ticks2ms(timer_get_ticks()) + 1000);
    EXPECT_EQ(upload(3, "{}", 2, 1), -104);
    // The checks since the clock was set are EXPECT, so a failure still gets here; a clock left
    // set could carry over into later tests of this process.
    tavbase_test_clear_clock();
}

} // namespace
