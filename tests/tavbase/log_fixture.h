/*
 * log_fixture.h - the fixture of the log tests (log_test.cpp and, on POSIX
 * systems, log_posix_test.cpp): a test installation's log folder, the
 * test controls reset around each test, and a sink that captures lines.
 */
#ifndef CLT_TESTS_TAVBASE_LOG_FIXTURE_H
#define CLT_TESTS_TAVBASE_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"


inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

/* Captured sink calls; the sink may run on any thread. */
struct captured {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<int> levels;
};

inline void capture_sink(int level, const char *file, int line, const char *text, void *context)
{
    auto *c = static_cast<captured *>(context);
    std::lock_guard<std::mutex> guard(c->lock);
    c->texts.push_back(std::string(file ? file : "?") + ":" + std::to_string(line) + " " + text);
    c->levels.push_back(level);
}

struct LogTest : ::testing::Test {
    TestHome home;
    std::string dir;
    int saved_umask = 0;
    void SetUp() override
    {
        dir = home.path("var/log/agent/clt_net");
        tavbase_test_set_log_level(-1);
        tavbase_test_set_log_rotate_bytes(0);
        saved_umask = test_set_umask(0); /* modes must not depend on the umask */
    }
    void TearDown() override
    {
        autolog_deinit();
        tavbase_test_set_log_sink(nullptr, nullptr);
        tavbase_test_set_log_level(-1);
        tavbase_test_set_log_rotate_bytes(0);
        test_set_umask(saved_umask);
    }
    std::string log() { return home.read("var/log/agent/clt_net/clt_net.log"); }
    /* Its permission bits, -1 when missing (test_os.h). */
    int mode(const std::string &path) { return test_file_mode(path); }
};

#endif
