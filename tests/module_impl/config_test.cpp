/*
 * config_test.cpp - clt_net.ini: the hash_conf settings with their bounds,
 * the start-up and tear-down of the tables, and the process black and white
 * lists built from it.
 */
#include <string.h>

#include <string>
#include <vector>

#include "agent/host/config_keys.h"
#include "src/clt_net_impl_test.h"
#include "tests/support/config_values.h"
#include "tests/module_impl/impl_test_util.h"

namespace {

// Each test writes a clt_net.ini into a throw-away installation, calls init_clt_net_impl() and
// then reads the module's globals, its two process lists and the captured log lines. Settings,
// tables and lists are process-wide, so the fixture's TearDown frees them and puts the settings
// back to their defaults; a test that starts the module more than once calls free_clt_net_impl()
// between the starts. A failed start is followed by the same tear-down, because it may leave
// tables and list entries behind. The check functions are run against the lists that the start has
// built.
const char *const kAllDefaults =
    "net_cnt_hash_capacity = 1024\nupl_time_hash_capacity = 1024\ncatch_net_cnt_max = 1024\n"
    "upl_time_interval = 600\nupl_time_clean = 60\n";

/* The names of a list, front to back. */
std::vector<std::string> names(const filter_node &head)
{
    std::vector<std::string> out;
    // A null next means the head was never linked. The loop stops only on coming back to the head,
    // so it would follow the null pointer.
    if (!head.next)
        return out;
    for (const filter_node *n = head.next; n != &head; n = n->next)
        out.push_back(n->name);
    return out;
}

// An empty list is a head linked to itself both ways. A head with null links fails here, while
// names() reports it as empty too, so this is the stricter test of a valid head.
bool list_is_empty_head(const filter_node &head) { return head.next == &head && head.prev == &head; }

// Returns the same static record each time, so a result holds only until the next call and two of
// them cannot be compared.
proc_info *make_proc(const char *path)
{
    static proc_info proc;
    memset(&proc, 0, sizeof proc);
    // Copies at most one byte less than the array holds. The memset above has zeroed the last
    // byte, so a path that is too long is cut but still terminated.
    strncpy(proc.path, path, sizeof proc.path - 1);
    return &proc;
}

/* "cnt = N" and entries 0..N-1 named p0.exe, p1.exe, ... */
std::string numbered_entries(const std::string &section, int cnt, int present)
{
    // The count and the number of entries are separate so that the file can promise more than it
    // holds: ("black_process", 2, 1) gives "cnt = 2" with black_process_0 alone.
    std::string text = "cnt = " + std::to_string(cnt) + "\n";
    for (int i = 0; i < present; i++)
        text += section + "_" + std::to_string(i) + " = p" + std::to_string(i) + ".exe\n";
    return text;
}

} // namespace

/* ---- hash_conf ---------------------------------------------------------- */

struct HashConfCase {
    const char *key;
    const char *value;
    // Address of the module's global, read only after the start, so the table of cases can be
    // built before any test runs.
    int32_t *setting;
    int32_t expected; /* starting from the defaults */
};

class HashConfTest : public ImplTest, public ::testing::WithParamInterface<HashConfCase> {};

TEST_P(HashConfTest, AppliesValuesInsideTheBoundsOnly)
{
    const HashConfCase &c = GetParam();
    /* Every key present, the tested one last so that its line wins. */
    write_conf(clt_net_ini(std::string(kAllDefaults) + c.key + " = " + c.value + "\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_EQ(*c.setting, c.expected) << c.key << " = " << c.value;
    /* Out-of-range and non-numeric values are ignored without a word. */
    for (const LogLine &l : log.lines()) {
        // Lines from other source files are left out. The module's own lines must have a level
        // numerically above LOG_INFO, so even an info line about the ignored value fails the test.
        if (l.file == "clt_net_impl.cpp") {
            EXPECT_GT(l.level, LOG_INFO) << l.text;
        }
    }
}

// Bounds are tested in pairs, the last accepted value and the first refused one: 4096 is taken and
// 4097 leaves 1024, 10 is taken and 9 leaves 1024. A refused value shows only because it differs
// from the default. "600s" counts as 600, so text after the leading digits does not spoil a
// number.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HashConfTest,
    ::testing::Values(
        HashConfCase{"net_cnt_hash_capacity", "4096", &g_net_cnt_hash_capacity, 4096},
        HashConfCase{"net_cnt_hash_capacity", "4097", &g_net_cnt_hash_capacity, 1024},
        HashConfCase{"net_cnt_hash_capacity", "10", &g_net_cnt_hash_capacity, 10},
        HashConfCase{"net_cnt_hash_capacity", "9", &g_net_cnt_hash_capacity, 1024},
        HashConfCase{"upl_time_hash_capacity", "8192", &g_upl_time_hash_capacity, 1024},
        HashConfCase{"catch_net_cnt_max", "8192", &g_catch_net_cnt_max, 8192},
        HashConfCase{"catch_net_cnt_max", "8193", &g_catch_net_cnt_max, 1024},
        HashConfCase{"upl_time_interval", "86400", &g_upl_time_interval, 86400},
        HashConfCase{"upl_time_interval", "86401", &g_upl_time_interval, 600},
        HashConfCase{"upl_time_interval", "-5", &g_upl_time_interval, 600},
        HashConfCase{"upl_time_clean", "abc", &g_upl_time_clean, 60},
        HashConfCase{"upl_time_clean", "600s", &g_upl_time_clean, 600},
        /* Beyond 32 bits: the nearest 32-bit limit, out of range (cut to 32
         * bits, both would read as 100). */
        HashConfCase{"upl_time_clean", "4294967396", &g_upl_time_clean, 60},
        HashConfCase{"upl_time_clean", "-4294967196", &g_upl_time_clean, 60}));

/* Each hash_conf value does what the table of keys says of the module's
 * rule (and so what the agent's reload and clt-netctl config say): taken as
 * its leading number when in range, else ignored, the previous value (here
 * the default) staying. */
TEST_F(ImplTest, HashConfIsWhatTheTableOfKeysSays)
{
    const struct {
        const char *key;
        int32_t *setting;
    } settings[] = {
        {"net_cnt_hash_capacity", &g_net_cnt_hash_capacity}, {"upl_time_hash_capacity", &g_upl_time_hash_capacity},
        {"catch_net_cnt_max", &g_catch_net_cnt_max},         {"upl_time_interval", &g_upl_time_interval},
        {"upl_time_clean", &g_upl_time_clean},
    };
    for (const auto &s : settings) {
        const config_key &k = config_key_of("clt_net.ini", "hash_conf", s.key);
        for (const auto &v : config_values_for(k)) {
            SCOPED_TRACE(std::string(s.key) + " = " + config_shown(v));
            free_clt_net_impl();
            *s.setting = (int32_t)key_read(k, nullptr).number;
            write_conf(clt_net_ini(config_line(s.key, v)));
            ASSERT_EQ(init_clt_net_impl(), 0);
            EXPECT_EQ(*s.setting, config_read(k, v).number);
        }
    }
}

/* The black list's cnt as the table of keys says the module reads it: the
 * leading number, cut to 0 to 100.  (A missing cnt stops the module, which
 * the table cannot say: see clt-net.ini(5).) */
TEST_F(ImplTest, ListCountIsWhatTheTableOfKeysSays)
{
    const config_key &k = config_key_of("clt_net.ini", "black_process", "cnt");
    std::string entries;
    for (int i = 0; i < 100; i++)
        entries += "black_process_" + std::to_string(i) + " = p" + std::to_string(i) + ".exe\n";
    for (const auto &v : config_values_for(k)) {
        if (!v)
            continue;
        SCOPED_TRACE("cnt = " + config_shown(v));
        free_clt_net_impl();
        write_conf(clt_net_ini(kAllDefaults, config_line("cnt", v) + entries));
        ASSERT_EQ(init_clt_net_impl(), 0);
        EXPECT_EQ((long long)names(g_proc_black_list).size(), config_read(k, v).number);
    }
}

TEST_F(ImplTest, MissingKeyIsNamedAndKeepsTheSetting)
{
    // 2000 is within the bounds of these four keys and equals none of the defaults, so a setting
    // that was not applied cannot pass for one that was.
    write_conf(clt_net_ini("net_cnt_hash_capacity = 2000\nupl_time_hash_capacity = 2000\n"
                           "catch_net_cnt_max = 2000\nupl_time_interval = 2000\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_TRUE(log.has(LOG_WARNING, "get upl_time_clean failed"));
    EXPECT_EQ(g_upl_time_clean, 60);
    EXPECT_EQ(g_net_cnt_hash_capacity, 2000);
    EXPECT_EQ(g_upl_time_interval, 2000);
}

TEST_F(ImplTest, RestartKeepsWhatThePreviousStartLeft)
{
    write_conf(clt_net_ini("upl_time_clean = 120\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_EQ(g_upl_time_clean, 120);
    free_clt_net_impl();

    // 5 is refused, and the setting stays at 120 instead of going back to 60: neither the
    // tear-down nor a new start restores defaults. Only the fixture does that, between tests.
    write_conf(clt_net_ini("upl_time_clean = 5\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_EQ(g_upl_time_clean, 120);
    free_clt_net_impl();

    // From here on only lines of the third start are in the log, so the warning checked below must
    // come from the file without the key.
    log.clear();
    write_conf(clt_net_ini(""));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_EQ(g_upl_time_clean, 120);
    EXPECT_TRUE(log.has(LOG_WARNING, "get upl_time_clean failed"));
}

/* ---- start-up and tear-down ------------------------------------------- */

TEST_F(ImplTest, StartCreatesTablesAndTearDownLeavesACleanState)
{
    write_conf(clt_net_ini(kAllDefaults, "cnt = 1\nblack_process_0 = a.exe\n",
                           "cnt = 1\nwhite_process_0 = b.exe\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_NE(g_net_cnt, nullptr);
    EXPECT_NE(g_upl_time, nullptr);
    EXPECT_NE(g_listen_port, nullptr);
    EXPECT_EQ(names(g_proc_black_list), std::vector<std::string>{"a.exe"});

    free_clt_net_impl();
    EXPECT_EQ(g_net_cnt, nullptr);
    EXPECT_EQ(g_upl_time, nullptr);
    EXPECT_EQ(g_listen_port, nullptr);
    // names() would also accept a head with null links, so the links themselves are checked: both
    // heads must point to themselves again after the tear-down.
    EXPECT_TRUE(list_is_empty_head(g_proc_black_list));
    EXPECT_TRUE(list_is_empty_head(g_proc_white_list));
    /* A second tear-down finds nothing to release. */
    free_clt_net_impl();
    EXPECT_TRUE(list_is_empty_head(g_proc_black_list));
}

TEST_F(ImplTest, MissingConfigFileFailsBeforeAnyTable)
{
    home.remove("config/clt_net.ini");
    EXPECT_EQ(init_clt_net_impl(), -1);
    EXPECT_TRUE(log.has(LOG_WARNING, "clt_net conf file load failed!"));
    EXPECT_EQ(g_net_cnt, nullptr);
    EXPECT_EQ(g_upl_time, nullptr);
    EXPECT_EQ(g_listen_port, nullptr);
    /* The lists were made empty first, so the tear-down has valid heads. */
    EXPECT_TRUE(list_is_empty_head(g_proc_black_list));
    EXPECT_TRUE(list_is_empty_head(g_proc_white_list));
    free_clt_net_impl();

    // A failed start must not block a later one in the same process.
    write_conf(clt_net_ini(kAllDefaults));
    EXPECT_EQ(init_clt_net_impl(), 0);
    EXPECT_NE(g_net_cnt, nullptr);
}

TEST_F(ImplTest, MissingBlackSectionFailsTheStartAndAppliesNoSettings)
{
    write_conf("[hash_conf]\nnet_cnt_hash_capacity = 2000\n\n[white_process]\ncnt = 0\n");
    EXPECT_EQ(init_clt_net_impl(), -1);
    EXPECT_TRUE(log.has(LOG_ERROR, "ini_file_get cnt failed"));
    EXPECT_TRUE(log.has(LOG_WARNING, "black_process filter list init failed"));
    EXPECT_TRUE(log.has(LOG_ERROR, "proc_filter init failed"));
    // 2000 is a valid value, as the second start below shows. Finding 1024 here means that the
    // settings are applied only after the process lists have been read.
    EXPECT_EQ(g_net_cnt_hash_capacity, 1024);
    /* The tables made before the failure wait for the tear-down. */
    EXPECT_NE(g_net_cnt, nullptr);
    free_clt_net_impl();
    EXPECT_EQ(g_net_cnt, nullptr);

    write_conf(clt_net_ini("net_cnt_hash_capacity = 2000\n"));
    EXPECT_EQ(init_clt_net_impl(), 0);
    EXPECT_NE(g_net_cnt, nullptr);
    EXPECT_EQ(g_net_cnt_hash_capacity, 2000);
}

/* ---- process lists ------------------------------------------------------ */

TEST_F(ImplTest, EmptyListsLetEveryProcessPass)
{
    write_conf(clt_net_ini(kAllDefaults));
    ASSERT_EQ(init_clt_net_impl(), 0);
    // The last two paths have no base name. With entries on a list they are refused (see
    // ListCheckTest), but an empty list lets them pass.
    for (const char *path : {"C:\\Windows\\chrome.exe", "", "C:\\dir\\"}) {
        EXPECT_EQ(check_black_list(make_proc(path)), 0) << path;
        EXPECT_EQ(check_white_list(make_proc(path)), 0) << path;
    }
    EXPECT_TRUE(log.has(LOG_DEBUG, "g_proc_black_list is empty"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "g_proc_white_list is empty"));
}

/* A count above 100 is cut to 100 with a warning; 100 itself is read
 * whole without one.  Entries come out in reverse key order. */
TEST_F(ImplTest, ListIsCutAtOneHundredEntriesInReverseKeyOrder)
{
    struct {
        int cnt;
        bool warned;
    } cases[] = {{150, true}, {101, true}, {100, false}, {99, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cnt);
        // Drops the lines of the previous round; otherwise the warning from 150 or 101 would still
        // be found when 100 is tested.
        log.clear();
        write_conf(clt_net_ini(kAllDefaults, numbered_entries("black_process", c.cnt, c.cnt)));
        ASSERT_EQ(init_clt_net_impl(), 0);
        EXPECT_EQ(log.has(LOG_WARNING, "filter_list over max size 100."), c.warned);
        // For 150 this gives 100 entries, from p99.exe at the front to p0.exe at the back; for 99
        // it gives 99, with p98.exe at the front.
        const size_t expected = c.cnt < 100 ? (size_t)c.cnt : 100u;
        std::vector<std::string> list = names(g_proc_black_list);
        ASSERT_EQ(list.size(), expected);
        EXPECT_EQ(list.front(), "p" + std::to_string(expected - 1) + ".exe");
        EXPECT_EQ(list.back(), "p0.exe");
        // With 150 and 101 the file does hold black_process_100, so the absent line shows that
        // reading stopped after index 99.
        EXPECT_FALSE(log.has_text("[proc_filter] add black_process_100:p100.exe"));
        free_clt_net_impl();
    }
}

TEST_F(ImplTest, NonPositiveOrNonNumericCountGivesAnEmptyList)
{
    for (const char *cnt : {"-3", "none"}) {
        // The entry is there to be read, so an empty list proves that the count decides, not the
        // keys present. Such a count is no error: the start still succeeds.
        write_conf(clt_net_ini(kAllDefaults, std::string("cnt = ") + cnt + "\nblack_process_0 = a.exe\n"));
        ASSERT_EQ(init_clt_net_impl(), 0) << cnt;
        EXPECT_TRUE(names(g_proc_black_list).empty()) << cnt;
        free_clt_net_impl();
    }
}

TEST_F(ImplTest, MissingBlackEntryFailsTheStart)
{
    write_conf(clt_net_ini(kAllDefaults, numbered_entries("black_process", 2, 1)));
    EXPECT_EQ(init_clt_net_impl(), -1);
    EXPECT_TRUE(log.has(LOG_ERROR, "ini_file_get black_process failed"));
    EXPECT_TRUE(log.has(LOG_WARNING, "black_process filter list init failed"));
    EXPECT_TRUE(log.has(LOG_ERROR, "proc_filter init failed"));
    /* The entry read before stays until the tear-down frees it. */
    EXPECT_EQ(names(g_proc_black_list), std::vector<std::string>{"p0.exe"});
    free_clt_net_impl();
    EXPECT_TRUE(list_is_empty_head(g_proc_black_list));
}

TEST_F(ImplTest, MissingWhiteEntryFailsTheStartWithItsOwnLevel)
{
    // The black list is valid and empty, so the failure can come only from white_process_2, which
    // the count of 3 promises and the file lacks.
    write_conf(clt_net_ini(kAllDefaults, "cnt = 0\n", numbered_entries("white_process", 3, 2)));
    EXPECT_EQ(init_clt_net_impl(), -1);
    EXPECT_FALSE(log.has_text("ini_file_get black_process failed"));
    // A failing white list is reported at debug level where a failing black list gives a warning,
    // yet both make the start return -1.
    EXPECT_TRUE(log.has(LOG_DEBUG, "white_process filter list init failed"));
    EXPECT_TRUE(log.has(LOG_ERROR, "proc_filter init failed"));
}

TEST_F(ImplTest, NamesOfThirtyThreeCharactersAreSkipped)
{
    // With the four characters of ".exe" the names are 28 + 4 = 32 and 29 + 4 = 33 characters
    // long, the longest that is kept and the shortest that is skipped.
    const std::string n32(28, 'x'), n33(29, 'y');
    write_conf(clt_net_ini(kAllDefaults, "cnt = 3\nblack_process_0 = " + n32 +
                                             ".exe\nblack_process_1 = " + n33 +
                                             ".exe\nblack_process_2 = c.exe\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    // The skipped name neither fails the start nor keeps the entry after it from being read.
    EXPECT_EQ(names(g_proc_black_list), (std::vector<std::string>{"c.exe", n32 + ".exe"}));
    // The "add" line appears even for the name that is then skipped, so it does not prove that an
    // entry is on the list.
    EXPECT_TRUE(log.has(LOG_DEBUG, "[proc_filter] add black_process_1:" + n33 + ".exe"));
    EXPECT_TRUE(log.has(LOG_WARNING, "proc config over len " + n33 + ".exe"));
    // The comparison is exact, so a match shows that the name of 32 characters was stored whole.
    EXPECT_EQ(check_black_list(make_proc(("C:\\bin\\" + n32 + ".exe").c_str())), -1);
}

// 0 lets the process pass and -1 refuses it. The black list refuses a name it holds, the white
// list one it does not hold.
struct ListCheckCase {
    const char *path;
    int black; /* check_black_list */
    int white; /* check_white_list */
};

/* black: chrome.exe; white: svchost.exe, chrome.exe */
class ListCheckTest : public ImplTest, public ::testing::WithParamInterface<ListCheckCase> {};

TEST_P(ListCheckTest, MatchesTheBaseNameExactly)
{
    write_conf(clt_net_ini(kAllDefaults, "cnt = 1\nblack_process_0 = chrome.exe\n",
                           "cnt = 2\nwhite_process_0 = svchost.exe\nwhite_process_1 = chrome.exe\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    const ListCheckCase &c = GetParam();
    EXPECT_EQ(check_black_list(make_proc(c.path)), c.black) << c.path;
    EXPECT_EQ(check_white_list(make_proc(c.path)), c.white) << c.path;
}

// Both slash and backslash end the directory part, and case matters: SVCHOST.EXE is not
// svchost.exe. Each check looks at its own list only, which is why chrome.exe gets -1 from one and
// 0 from the other.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListCheckTest,
    ::testing::Values(ListCheckCase{"C:\\Windows\\System32\\svchost.exe", 0, 0},
                      ListCheckCase{"/usr/sbin/svchost.exe", 0, 0},
                      ListCheckCase{"C:\\Windows\\System32\\SVCHOST.EXE", 0, -1},
                      ListCheckCase{"C:\\Tools\\firefox.exe", 0, -1},
                      /* On both lists: the black list refuses it. */
                      ListCheckCase{"C:\\Program Files\\chrome.exe", -1, 0},
                      /* Not a base name at all: both tests refuse. */
                      ListCheckCase{"", -1, -1}, ListCheckCase{"C:\\dir\\", -1, -1},
                      /* A longer name that merely begins with a listed one. */
                      ListCheckCase{"C:\\svchost.exe.bak", 0, -1}));

TEST_F(ImplTest, CheckLogsWhatMatched)
{
    write_conf(clt_net_ini(kAllDefaults, "cnt = 1\nblack_process_0 = a.exe\n",
                           "cnt = 1\nwhite_process_0 = b.exe\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    check_black_list(make_proc("C:\\a.exe"));
    check_white_list(make_proc("C:\\b.exe"));
    check_black_list(make_proc("C:\\c.exe"));
    check_white_list(make_proc("C:\\c.exe"));
    // The white list must have an entry for this error to appear, as an empty list passes a path
    // without a base name.
    check_white_list(make_proc(""));
    EXPECT_TRUE(log.has(LOG_DEBUG, "match black list a.exe."));
    EXPECT_TRUE(log.has(LOG_DEBUG, "match white list b.exe."));
    EXPECT_TRUE(log.has(LOG_DEBUG, "not match black list"));
    EXPECT_TRUE(log.has(LOG_DEBUG, "not match white list"));
    EXPECT_TRUE(log.has(LOG_ERROR, "[] basename get failed"));
}

TEST_F(ImplTest, EmptyEntryIsTakenAsAnEmptyName)
{
    // A key with nothing after the equals sign counts as present, unlike a missing key, which
    // fails the start.
    write_conf(clt_net_ini(kAllDefaults, "cnt = 1\nblack_process_0 =\n"));
    ASSERT_EQ(init_clt_net_impl(), 0);
    EXPECT_EQ(names(g_proc_black_list), std::vector<std::string>{""});
    /* The list is not empty, so a real name is tested against it and passes. */
    EXPECT_EQ(check_black_list(make_proc("C:\\a.exe")), 0);
    EXPECT_TRUE(log.has(LOG_DEBUG, "not match black list"));
}
