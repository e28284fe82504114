/*
 * cap_binding_test.cpp - the binding to the process-capture module.  This
 * file includes the binding header, so it has a binding set of its own,
 * which the tests can start afresh and inspect.
 */
#include <string>

#include "plugins/cap_process_utils.h"
#include "tests/module_impl/impl_test_util.h"
#include "tests/support/test_os.h"

namespace {

const std::string kModule = module_file("zel_cap_process.4");

class CapBindingTest : public ::testing::Test {
protected:
    void SetUp() override { forget_binding(); }
    void TearDown() override { forget_binding(); }

    static void forget_binding()
    {
        if (g_cap_process.module)
            dll_close(g_cap_process.module);
        g_cap_process = cap_process_binding{};
    }
    /* Puts a library without the module's functions in the module's place. */
    void put_wrong_module()
    {
        home.hide_module(kModule);
        test_link_staged(staged_agent_dir() + "/bin/" + foreign_library(), home.bin() + "/" + kModule);
    }
    bool logged_prefix(const std::string &prefix) const
    {
        for (const LogLine &l : log.lines())
            if (l.level == LOG_ERROR && l.text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    TestHome home;
    LogCapture log;
};

} // namespace

TEST_F(CapBindingTest, MissingModuleFailsEveryCallUntilItIsThere)
{
    home.hide_module(kModule);
    EXPECT_EQ(cap_init_process_info(16), -100);
    EXPECT_TRUE(log.has(LOG_ERROR, "load cap process module failed"));
    EXPECT_EQ(cap_query_process_info(1, 0), -100);
    EXPECT_EQ(cap_pop_process_info(), nullptr);
    EXPECT_EQ(cap_pick_process_info(0), nullptr);
    cap_free_process_info();
    EXPECT_EQ(g_cap_process.module, nullptr);
    /* The tagging call names the failure in full. */
    EXPECT_EQ(cap_add_app_type(1, "other_lp", 8), -100);
    EXPECT_TRUE(logged_prefix("load cap process module failed, errno: "));

    home.restore_module(kModule);
    EXPECT_EQ(cap_init_process_info(16), 0);
    EXPECT_NE(g_cap_process.module, nullptr);
    cap_free_process_info();
}

TEST_F(CapBindingTest, MissingSymbolClosesTheHandleAndTheNextCallStartsOver)
{
    put_wrong_module();
    EXPECT_EQ(cap_init_process_info(16), -100);
    EXPECT_TRUE(log.has(LOG_ERROR, "load cap_process symbol failed"));
    EXPECT_EQ(g_cap_process.module, nullptr);
    EXPECT_EQ(cap_add_app_type(1, "other_lp", 8), -100);
    EXPECT_TRUE(logged_prefix("load cap process symbol: _add_app_type failed, errno: "));

    /* The loader now knows the wrong library under the old path, so the
     * right module comes from an installation of its own. */
    TestHome fresh;
    EXPECT_EQ(cap_init_process_info(16), 0);
    EXPECT_NE(g_cap_process.module, nullptr);
    cap_free_process_info();
}

TEST_F(CapBindingTest, ClosingTheHandleForgetsTheAddressesFoundThroughIt)
{
    ASSERT_EQ(cap_init_process_info(16), 0);
    ASSERT_NE(g_cap_process.fn[CAP_INIT], nullptr);
    /* The set's handle now names a library without _pick_process_info. */
    cap_free_process_info();
    dll_close(g_cap_process.module);
    g_cap_process.module = dll_open((staged_agent_dir() + "/bin/" + foreign_library()).c_str());
    ASSERT_NE(g_cap_process.module, nullptr);
    EXPECT_EQ(cap_pick_process_info(0), nullptr);
    EXPECT_EQ(g_cap_process.module, nullptr);
    EXPECT_EQ(g_cap_process.fn[CAP_INIT], nullptr);
    EXPECT_EQ(g_cap_process.fn[CAP_FREE], nullptr);
}
