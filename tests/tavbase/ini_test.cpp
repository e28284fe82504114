/*
 * INI files: what a value is, what is ignored, and the bounds (the refusal
 * of anything but a regular file is in ini_posix_test.cpp).
 */
#include "agent/tavbase/tavbase.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/tavbase/ini_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {


TEST_F(IniTest, ValuesAndWhatIsIgnored)
{
    ini_file *ini = load("\xEF\xBB\xBF; a comment\n"
                         "# another = comment\n"
                         "top = before any section\n"
                         "[hash_conf]\n"
                         "  timeout   =   600s  \n"
                         "name=abc\r\n"
                         "empty =\n"
                         "repeat = 1\n"
                         "repeat = 2\n"
                         "no equals sign\n"
                         "= no key\n"
                         "\n"
                         "   \t\n"
                         "long = " + std::string(5000, 'x') + "\n"
                         "after_long = ok\n"
                         "[ other ]\n"
                         "key = v = w\n"
                         "Name = upper\n"
                         "[hash_conf]\n"
                         "later = 3\n"
                         "[empty_section]\n");
    ASSERT_NE(nullptr, ini);
    // A null value means the lookup must find nothing. The table pins that a repeated key keeps
    // its last value, a reopened section adds to the first, names are case-sensitive, and only the
    // first equals sign splits, so "key = v = w" gives "v = w".
    struct {
        const char *section, *key, *value;
    } cases[] = {
        {"hash_conf", "timeout", "600s"},  {"hash_conf", "name", "abc"},   {"hash_conf", "empty", ""},
        {"hash_conf", "repeat", "2"},      {"hash_conf", "later", "3"},    {"hash_conf", "after_long", "ok"},
        {"other", "key", "v = w"},         {"other", "Name", "upper"},     {"hash_conf", "long", nullptr},
        {"hash_conf", "missing", nullptr}, {"nosuch", "timeout", nullptr}, {"hash_conf", "top", nullptr},
        {"", "top", nullptr},              {"other", "name", nullptr},     {"HASH_CONF", "timeout", nullptr},
        {"empty_section", "x", nullptr},   {"hash_conf", "no equals sign", nullptr},
    };
    for (const auto &c : cases) {
        const char *v = ini_file_get(ini, c.section, c.key);
        // An empty value and an absent key differ: "empty =" must give "", which EXPECT_STREQ does
        // not accept a null for.
        if (c.value)
            EXPECT_STREQ(c.value, v) << c.section << "/" << c.key;
        else
            EXPECT_EQ(nullptr, v) << c.section << "/" << c.key;
    }
    EXPECT_EQ(nullptr, ini_file_get(ini, nullptr, "timeout"));
    EXPECT_EQ(nullptr, ini_file_get(ini, "hash_conf", nullptr));
    ini_file_free(ini);
}

TEST_F(IniTest, FilesThatCannotBeLoaded)
{
    EXPECT_EQ(nullptr, ini_file_load(nullptr));
    EXPECT_EQ(nullptr, ini_file_load(home.path("config/missing.ini").c_str()));
    EXPECT_EQ(nullptr, ini_file_load(home.path("config").c_str())); /* a folder */
    {
        LogCapture log;
        EXPECT_EQ(nullptr, load("[a]\nk = " + std::string(2 * 1024 * 1024, 'x') + "\n"));
        EXPECT_TRUE(log.has_containing("is larger than 1048576 bytes"));
    }
    /* At the bound exactly it is still read. */
    std::string at_bound = "[a]\nk = v\n";
    // The text so far is 10 bytes, so 1048566 '#' bring it to exactly 1048576. They form one huge
    // comment line without a newline, which must not disturb the key before it.
    at_bound += std::string(1024 * 1024 - at_bound.size(), '#');
    ini_file *ini = load(at_bound);
    ASSERT_NE(nullptr, ini);
    EXPECT_STREQ("v", ini_file_get(ini, "a", "k"));
    ini_file_free(ini);
    // Null handles must be accepted by both the lookup and the free.
    EXPECT_EQ(nullptr, ini_file_get(nullptr, "a", "k"));
    ini_file_free(nullptr);
}

TEST_F(IniTest, LastLineWithoutNewlineCounts)
{
    // The value ends at the end of the file, so the last line must be stored without a newline to
    // close it.
    ini_file *ini = load("[log]\nlevel = 3");
    ASSERT_NE(nullptr, ini);
    EXPECT_STREQ("3", ini_file_get(ini, "log", "level"));
    ini_file_free(ini);
}

} // namespace
