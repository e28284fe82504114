/*
 * keepalive_fixture.h - the fixture of the keep-alive tests (misc_test.cpp
 * and, on POSIX systems, misc_posix_test.cpp): a test installation with the
 * service unloaded around each test.
 */
#ifndef CLT_TESTS_TAVBASE_KEEPALIVE_FIXTURE_H
#define CLT_TESTS_TAVBASE_KEEPALIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "agent/tavbase/tavbase.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"

struct KeepAliveTest : ::testing::Test {
    TestHome home;
    int saved_umask = 0;
    void SetUp() override
    {
        unload_keepalive_resource();
        saved_umask = test_set_umask(0); /* modes must not depend on the umask */
    }
    void TearDown() override
    {
        unload_keepalive_resource();
        test_set_umask(saved_umask);
    }
    /* Its permission bits, -1 when missing (test_os.h). */
    int mode(const std::string &rel) { return test_file_mode(home.path(rel)); }
};

#endif
