/*
 * impl_test_util.h - what the tests of the configuration, the process lists
 * and the diagnostic command share: a capture of the module's log lines and
 * a throw-away installation with a clt_net.ini of the test's choosing.
 */
#ifndef CLT_TEST_IMPL_TEST_UTIL_H
#define CLT_TEST_IMPL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tavbase/tavbase_test.h"
#include "src/clt_net_impl_test.h"
#include "tests/support/test_home.h"

#include "tests/support/log_capture.h"

/* The settings as the module holds them at load. */
inline void reset_hash_conf_defaults()
{
    g_net_cnt_hash_capacity = 1024;
    g_upl_time_hash_capacity = 1024;
    g_catch_net_cnt_max = 1024;
    g_upl_time_interval = 600;
    g_upl_time_clean = 60;
}

/* A clt_net.ini text: the hash_conf lines given, and both list sections. */
inline std::string clt_net_ini(const std::string &hash_conf,
                               const std::string &black = "cnt = 0\n",
                               const std::string &white = "cnt = 0\n")
{
    return "[hash_conf]\n" + hash_conf + "\n[black_process]\n" + black + "\n[white_process]\n" +
           white;
}

/* A fresh installation per test, with the module's state torn down and
 * the settings back at their defaults afterwards. */
class ImplTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        free_clt_net_impl();
        reset_hash_conf_defaults();
    }
    void write_conf(const std::string &text) { home.write("config/clt_net.ini", text); }

    TestHome home;
    LogCapture log;
};

#endif
