/*
 * binding_test.cpp - the lazy bindings of the reporting pipelines to the
 * upload and host-state modules.  This file includes both binding headers,
 * so it has bindings of its own, which the tests start afresh and inspect;
 * the pipelines' bindings are not touched.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugins/host_state_utils.h"
#include "plugins/upload2mgr.h"
#include "tests/module_report/report_test_util.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

namespace fs = std::filesystem;
using namespace report_test;

namespace {

const std::string kUploadModule = module_file("zel_upload2mgr.2");
const std::string kHostStateModule = module_file("zel_host_state.3");

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        forget_bindings();
        home.write("config/upload2mgr.ini", "[upload]\n");
    }
    void TearDown() override { forget_bindings(); }

    /* The loaded modules stay loaded; only this file's caches start over. */
    static void forget_bindings()
    {
        g_upload2mgr_fn = nullptr;
        if (g_host_state_module)
            dll_close(g_host_state_module);
        g_host_state_module = nullptr;
        g_host_state_header_fn = nullptr;
    }
    /* Puts a library without the module's function in the module's place. */
    void put_wrong_module(const std::string &name)
    {
        home.hide_module(name);
        test_link_staged(staged_agent_dir() + "/bin/" + foreign_library(), home.bin() + "/" + name);
    }
    int errors_starting(const std::string &prefix) const
    {
        int n = 0;
        for (const LogLine &l : log.lines())
            n += l.level == LOG_ERROR && l.text.rfind(prefix, 0) == 0;
        return n;
    }
    size_t spooled(const TestHome &where, int kind) const
    {
        std::string text = where.read("var/spool/upload2mgr/" + std::to_string(kind) + ".jsonl");
        size_t n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    TestHome home;
    LogCapture log;
};

} // namespace

/* Every upload fails with -100 until the module can be loaded; the first
 * upload after that binds it, and later uploads call the cached function
 * without looking the module up again. */
TEST_F(BindingTest, UploadBindsOnceTheModuleIsThere)
{
    const char report[] = "{\"a\":1}";
    home.hide_module(kUploadModule);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(upload2mgr_send(UPLOAD_KIND_NETWORK, report, 7), -100);
    EXPECT_EQ(errors_starting("load upload2mgr module failed, errno: "), 2);
    EXPECT_EQ(g_upload2mgr_fn, nullptr);

    home.restore_module(kUploadModule);
    EXPECT_EQ(upload2mgr_send(UPLOAD_KIND_DNS, report, 7), 0);
    ASSERT_NE(g_upload2mgr_fn, nullptr);
    EXPECT_EQ(spooled(home, UPLOAD_KIND_DNS), 1u);

    /* Bound for good: a hidden file no longer matters. */
    home.hide_module(kUploadModule);
    EXPECT_EQ(upload2mgr_send_listening(report, 7), 0);
    EXPECT_EQ(spooled(home, UPLOAD_KIND_NETWORK), 1u); /* the listening form is kind 3 */
    EXPECT_EQ(errors_starting("load upload2mgr module failed"), 2);
    home.restore_module(kUploadModule);
}

/* A module without _upload2mgr fails the upload and leaves the cache empty,
 * so the next upload starts the binding over. */
TEST_F(BindingTest, UploadWithoutTheFunctionStartsOverNextTime)
{
    put_wrong_module(kUploadModule);
    EXPECT_EQ(upload2mgr_send(UPLOAD_KIND_NETWORK, "{}", 2), -100);
    EXPECT_EQ(errors_starting("load upload2mgr _upload2mgr symbol failed, errno: "), 1);
    EXPECT_EQ(g_upload2mgr_fn, nullptr);

    /* The loader knows the wrong library under the old path, so the right
     * module comes from an installation of its own. */
    TestHome fresh;
    fresh.write("config/upload2mgr.ini", "[upload]\n");
    EXPECT_EQ(upload2mgr_send(UPLOAD_KIND_NETWORK, "{}", 2), 0);
    EXPECT_NE(g_upload2mgr_fn, nullptr);
    EXPECT_EQ(spooled(fresh, UPLOAD_KIND_NETWORK), 1u);
}

TEST_F(BindingTest, HostStateMissingModuleAndMissingFunction)
{
    log_ctm_header header;
    memset(&header, 0, sizeof header);
    home.hide_module(kHostStateModule);
    EXPECT_EQ(host_state_get_header(&header), -100);
    EXPECT_EQ(errors_starting("load host state module failed, errno: "), 1);
    EXPECT_EQ(g_host_state_module, nullptr);
    home.restore_module(kHostStateModule);

    put_wrong_module(kHostStateModule);
    EXPECT_EQ(host_state_get_header(&header), -100);
    EXPECT_EQ(errors_starting("load host_state symbol: get_log_ctm_header_util failed, errno: "),
              1);
    /* The handle was closed and forgotten, not kept for the next try. */
    EXPECT_EQ(g_host_state_module, nullptr);
    EXPECT_EQ(g_host_state_header_fn, nullptr);

    TestHome fresh;
    fresh.write("config/host_state.ini", "[host_state]\nhost_ip = 192.0.2.77\n");
    EXPECT_EQ(host_state_get_header(&header), 0);
    ASSERT_NE(g_host_state_header_fn, nullptr);
    ASSERT_NE(header.host_ip, nullptr);
    EXPECT_STREQ(header.host_ip, "192.0.2.77");
}
