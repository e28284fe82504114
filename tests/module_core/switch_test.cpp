/*
 * read_switch: the two layouts of the switch block, a block without valid
 * switches, whole 16-bit values, and the module-switch module missing.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/clt_net_test.h"
#include "tests/module_core/core_support.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

namespace {

class FakeBlockTest : public ::testing::Test {
protected:
    void SetUp() override { set_switch_block_for_test(sw.block); }
    void TearDown() override { set_switch_block_for_test(nullptr); }
    FakeSwitches sw;
};

/* Distinct values at both offsets of every switch, so a read from the wrong
 * set shows. */
TEST_F(FakeBlockTest, LayoutSelectsTheOffsets)
{
    sw.set16(SWITCH_OFF_VALID, 1);
    sw.set16(SWITCH_OFF_NETINFO_A, 11);
    sw.set16(SWITCH_OFF_DNS_A, 12);
    sw.set16(SWITCH_OFF_ETW_A, 13);
    sw.set16(SWITCH_OFF_NETINFO_B, 21);
    sw.set16(SWITCH_OFF_DNS_B, 22);
    sw.set16(SWITCH_OFF_ETW_B, -23);
    struct {
        int32_t layout;
        int16_t netinfo, dns, etw;
    } cases[] = {{0, 11, 12, 13}, {1, 21, 22, -23}, {-7, 21, 22, -23}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.layout);
        sw.set_layout(c.layout);
        EXPECT_EQ(read_switch(SWITCH_NETINFO), c.netinfo);
        EXPECT_EQ(read_switch(SWITCH_DNS), c.dns);
        EXPECT_EQ(read_switch(SWITCH_ETW), c.etw);
    }
}

TEST_F(FakeBlockTest, BlockWithoutValidSwitchesReadsAllOn)
{
    sw.set(0, 0, 0);
    sw.set16(SWITCH_OFF_VALID, 0);
    for (switch_id s : {SWITCH_NETINFO, SWITCH_DNS, SWITCH_ETW})
        EXPECT_EQ(read_switch(s), 1) << s;
    sw.set16(SWITCH_OFF_VALID, 1);
    EXPECT_EQ(read_switch(SWITCH_NETINFO), 0);
}

TEST_F(FakeBlockTest, ValuesAreReadWhole)
{
    sw.set(256, 0x1FF, -1);
    EXPECT_EQ(read_switch(SWITCH_NETINFO), 256) << "on for the main loop";
    EXPECT_EQ(read_switch(SWITCH_DNS), 0x1FF);
    EXPECT_EQ(read_switch(SWITCH_ETW), -1);
}

/* A missing module reads as on and is looked for again at every read. */
TEST(ModuleSwitchBinding, MissingModuleReadsOnAndIsRetried)
{
    TestHome home;
    set_switch_block_for_test(nullptr);
    home.hide_module(module_file("zel_module_switch.1"));
    LogCapture log;
    EXPECT_EQ(read_switch(SWITCH_NETINFO), 1);
    EXPECT_EQ(read_switch(SWITCH_DNS), 1);
    int failures = 0;
    for (const LogLine &l : log.lines())
        if (l.level == LOG_WARNING && l.text.rfind("load switch module failed, errno: ", 0) == 0)
            failures++;
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(log.lines().size(), 2u);
}

/* The real module, once bound, is kept; its block follows the file. */
TEST(ModuleSwitchBinding, RealModuleFollowsItsFile)
{
    TestHome home;
    set_switch_block_for_test(nullptr);
    home.write("config/module_switch.ini",
               "[switch]\nvalid = 1\nlayout = 1\nnetinfo = 0\ndns = 256\netw = 3\n");
    EXPECT_TRUE(wait_until([] {
        return read_switch(SWITCH_NETINFO) == 0 && read_switch(SWITCH_DNS) == 256 &&
               read_switch(SWITCH_ETW) == 3;
    }));
    home.write("config/module_switch.ini", "[switch]\nvalid = 0\nnetinfo = 0\n");
    EXPECT_TRUE(wait_until([] { return read_switch(SWITCH_NETINFO) == 1; }));
    set_switch_block_for_test(nullptr);
}

} // namespace
