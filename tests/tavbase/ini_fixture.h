/*
 * ini_fixture.h - the fixture of the INI tests (ini_test.cpp and, on
 * POSIX systems, ini_posix_test.cpp): a file of the test installation.
 */
#ifndef CLT_TESTS_TAVBASE_INI_FIXTURE_H
#define CLT_TESTS_TAVBASE_INI_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "agent/tavbase/tavbase.h"
#include "tests/support/test_home.h"

struct IniTest : ::testing::Test {
    TestHome home;
    ini_file *load(const std::string &text)
    {
        home.write("config/test.ini", text);
        return ini_file_load(home.path("config/test.ini").c_str());
    }
};

#endif
