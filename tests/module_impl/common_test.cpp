/*
 * common_test.cpp - the shared helpers: the seconds clock, the INI number
 * rule, the manager address from server.ini, the source-address fix-up and
 * the dotted text of an address.
 */
#include <limits.h>
#include <string.h>

#include <string>

#include "src/common_test.h"
#include "tests/module_impl/impl_test_util.h"

/* ---- now_seconds -------------------------------------------------------- */

TEST(NowSeconds, UsesTheLowThirtyTwoBitsOfTheMilliseconds)
{
    tavbase_test_set_clock_ms(5'000'999);
    EXPECT_EQ(now_seconds(), 5000u);
    /* 2^32 + 2500 ms: only 2500 ms are left after the cut. */
    tavbase_test_set_clock_ms((1ull << 32) + 2500);
    EXPECT_EQ(now_seconds(), 2u);
    /* The largest reading divides as unsigned. */
    tavbase_test_set_clock_ms(0xFFFFFFFFull);
    EXPECT_EQ(now_seconds(), 4294967u);
    tavbase_test_clear_clock();
}

/* ---- read_ini_long ------------------------------------------------------ */

struct IniLongCase {
    const char *text;
    int32_t expected;
};

class ReadIniLongTest : public ::testing::TestWithParam<IniLongCase> {};

TEST_P(ReadIniLongTest, FollowsTheStrtolRuleWithin32Bits)
{
    TestHome home;
    home.write("config/t.ini", std::string("[s]\nk = ") + GetParam().text + "\n");
    ini_file *ini = ini_file_load(home.path("config/t.ini").c_str());
    ASSERT_NE(ini, nullptr);
    int32_t value = 12345;
    EXPECT_EQ(read_ini_long(ini, "s", "k", &value), 0);
    EXPECT_EQ(value, GetParam().expected) << GetParam().text;
    ini_file_free(ini);
}

INSTANTIATE_TEST_SUITE_P(Values, ReadIniLongTest,
                         ::testing::Values(IniLongCase{"42", 42}, IniLongCase{"-5", -5},
                                           IniLongCase{"600s", 600}, IniLongCase{"abc", 0},
                                           IniLongCase{"", 0}, IniLongCase{"+7x9", 7},
                                           IniLongCase{"2147483647", INT32_MAX},
                                           IniLongCase{"99999999999", INT32_MAX},
                                           IniLongCase{"-99999999999", INT32_MIN}));

TEST(ReadIniLong, MissingKeyOrSectionLeavesTheValue)
{
    TestHome home;
    home.write("config/t.ini", "[s]\nk = 1\n");
    ini_file *ini = ini_file_load(home.path("config/t.ini").c_str());
    ASSERT_NE(ini, nullptr);
    int32_t value = 77;
    EXPECT_EQ(read_ini_long(ini, "s", "other", &value), -1);
    EXPECT_EQ(read_ini_long(ini, "t", "k", &value), -1);
    EXPECT_EQ(value, 77);
    ini_file_free(ini);
}

/* ---- manager address -------------------------------------------------- */

class MgrIpTest : public ::testing::Test {
protected:
    TestHome home;
    LogCapture log;
};

TEST_F(MgrIpTest, DottedAddressGivesTheDecimalOfItsNetworkOrderValue)
{
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    char dotted[16] = {0};
    EXPECT_EQ(read_mgr_ip(dotted), 0);
    EXPECT_STREQ(dotted, "10.1.2.3");

    char decimal[16] = {0};
    EXPECT_EQ(get_mgr_ip(decimal), 0);
    /* The four bytes in memory are 10, 1, 2, 3. */
    const uint32_t expected = 10u | 1u << 8 | 2u << 16 | 3u << 24;
    EXPECT_EQ(std::string(decimal), std::to_string(expected));
    EXPECT_TRUE(log.has(LOG_DEBUG, "mgr ip: " + std::to_string(expected)));
    EXPECT_TRUE(log.has(LOG_DEBUG, "size: 8"));
}

TEST_F(MgrIpTest, MissingFileNamesThePath)
{
    home.remove("config/server.ini");
    char out[16] = {0};
    EXPECT_EQ(get_mgr_ip(out), -1);
    bool named = false;
    for (const LogLine &l : log.lines())
        if (l.level == LOG_ERROR && l.text.rfind("read_mgr_ip : open ini file ", 0) == 0 &&
            l.text.find("config/server.ini failed") != std::string::npos)
            named = true;
    EXPECT_TRUE(named);
}

TEST_F(MgrIpTest, MissingKeyAndUnresolvableNameFail)
{
    home.write("config/server.ini", "[config]\nport = 80\n");
    char out[16] = {0};
    EXPECT_EQ(read_mgr_ip(out), -1);
    EXPECT_TRUE(log.has(LOG_ERROR, "read_mgr_ip : read mgr srv ip failed"));

    home.write("config/server.ini", "[config]\naddr = no-such-host.invalid\n");
    EXPECT_EQ(get_mgr_ip(out), -1);
    EXPECT_TRUE(log.has(LOG_ERROR, "read_mgr_ip from addr failed"));
}

TEST_F(MgrIpTest, NullBuffersAreRefused)
{
    EXPECT_EQ(get_mgr_ip(nullptr), -1);
    EXPECT_EQ(read_mgr_ip(nullptr), -1);
    EXPECT_TRUE(log.has(LOG_ERROR, "[get_mgr_ip]: params error!"));
    EXPECT_TRUE(log.has(LOG_ERROR, "param mgr_ip is null"));
}

/* ---- fix_src_ip --------------------------------------------------------- */

struct FixSrcIpCase {
    const char *src_ip;
    const char *host_ip; /* null: none */
    int result;
    const char *expected;
};

class FixSrcIpTest : public ::testing::TestWithParam<FixSrcIpCase> {};

TEST_P(FixSrcIpTest, ReplacesOnlyTheExactUnspecifiedAddress)
{
    const FixSrcIpCase &c = GetParam();
    LogCapture log;
    conn_info conn;
    memset(&conn, 0, sizeof conn);
    strcpy(conn.src_ip, c.src_ip);
    memset(conn.dst_ip, 'z', sizeof conn.dst_ip); /* the next field must stay untouched */
    EXPECT_EQ(fix_src_ip(&conn, c.host_ip), c.result);
    EXPECT_STREQ(conn.src_ip, c.expected);
    for (char ch : conn.dst_ip)
        EXPECT_EQ(ch, 'z');
    EXPECT_EQ(log.has(LOG_ERROR, "host ip error"), c.result != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixSrcIpTest,
    ::testing::Values(FixSrcIpCase{"0.0.0.0", "192.168.1.5", 0, "192.168.1.5"},
                      FixSrcIpCase{"0.0.0.01", "192.168.1.5", 0, "0.0.0.01"},
                      FixSrcIpCase{"10.0.0.1", "192.168.1.5", 0, "10.0.0.1"},
                      FixSrcIpCase{"0.0.0.0", "", -1, "0.0.0.0"},
                      FixSrcIpCase{"0.0.0.0", nullptr, -1, "0.0.0.0"},
                      FixSrcIpCase{"0.0.0.0", "1234567890123456789", 0, "123456789012345"}));

/* ---- log macros ---------------------------------------------------------- */

/* A line above the threshold is decided at its call site: error_output is
 * not called and the arguments are not even evaluated. */
TEST(LogMacros, ALineAboveTheThresholdEvaluatesNothing)
{
    LogCapture log; /* the debug threshold */
    int evaluated = 0;
    LOG_D("counted %d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log.count("counted 1", LOG_DEBUG), 1);
    tavbase_test_set_log_level(LOG_INFO);
    LOG_D("counted %d", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(log.count("counted 2"), 0);
}

/* ---- format_ipv4 --------------------------------------------------------- */

/* The router's texts come from format_ipv4 and the gates key on the binary
 * addresses instead of inet_addr of those texts.  Both are the same as
 * before exactly when every address prints as inet_ntoa prints it and
 * that text parses back to the address itself. */
void expect_same_as_inet(uint32_t address)
{
    char text[IPV4_DOTTED_SIZE];
    memset(text, 'x', sizeof text);
    size_t len = format_ipv4(address, text);
    struct in_addr in;
    in.s_addr = address;
    ASSERT_STREQ(text, inet_ntoa(in)) << address;
    ASSERT_EQ(len, strlen(text));
    ASSERT_EQ((uint32_t)inet_addr(text), address) << text;
}

TEST(FormatIpv4, PrintsAsInetNtoaAndParsesBackToTheAddress)
{
    auto addr = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        const uint8_t bytes[4] = {a, b, c, d};
        uint32_t v;
        memcpy(&v, bytes, sizeof v);
        return v;
    };
    /* The edges: unspecified, broadcast (which inet_addr also uses for
     * "no address"), loopback, the longest texts, and every width of an
     * octet in every position. */
    const uint32_t edges[] = {addr(0, 0, 0, 0),       addr(255, 255, 255, 255), addr(127, 0, 0, 1),
                              addr(255, 255, 255, 254), addr(0, 0, 0, 1),       addr(1, 0, 0, 0),
                              addr(9, 10, 99, 100),     addr(100, 99, 10, 9),   addr(192, 168, 1, 10),
                              addr(203, 0, 113, 7),     addr(10, 1, 2, 3),      addr(255, 0, 255, 0)};
    for (uint32_t a : edges)
        expect_same_as_inet(a);
    for (int position = 0; position < 4; position++)
        for (unsigned v = 0; v < 256; v++) {
            uint8_t bytes[4] = {1, 1, 1, 1};
            bytes[position] = (uint8_t)v;
            expect_same_as_inet(addr(bytes[0], bytes[1], bytes[2], bytes[3]));
        }
    /* And a spread over the whole range. */
    uint32_t x = 0x9E3779B9u;
    for (int i = 0; i < 100000; i++) {
        x = x * 1664525u + 1013904223u;
        expect_same_as_inet(x);
    }
}

TEST(FormatIpv4, ConnectionTextsAreFilledOnlyWhileEmpty)
{
    conn_info c;
    memset(&c, 0, sizeof c);
    c.saddr = inet_addr("192.168.1.10");
    c.daddr = inet_addr("203.0.113.7");
    conn_fill_ip_texts(&c);
    EXPECT_STREQ(c.src_ip, "192.168.1.10");
    EXPECT_STREQ(c.dst_ip, "203.0.113.7");
    /* A text already there (the fix-up's host address) stays. */
    strcpy(c.src_ip, "192.0.2.55");
    conn_fill_ip_texts(&c);
    EXPECT_STREQ(c.src_ip, "192.0.2.55");
}
