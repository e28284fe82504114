/*
 * test_child.h - child processes for the tests that report processes: a
 * sleeper (Linux: /bin/sleep 30 in a process group of its own; Windows:
 * clt_sleeper.exe, built beside the test programs), run under its own name
 * or as a copy under another, and a family of a parent with one sleeping
 * child.  Each is killed and reaped when it goes out of scope.
 * test_child_posix.cpp and test_child_win32.cpp.
 */
#ifndef CLT_TESTS_SUPPORT_TEST_CHILD_H
#define CLT_TESTS_SUPPORT_TEST_CHILD_H

#include <stdint.h>

#include <string>

/* How long a child sleeps unless killed first. */
constexpr int kTestChildSeconds = 30;

class TestSleeper {
public:
    /* The sleeper itself, or (COPY not empty) a copy of its program at
     * that path, so that its executable has another name. */
    explicit TestSleeper(const std::string &copy = "");
    ~TestSleeper();
    TestSleeper(const TestSleeper &) = delete;
    TestSleeper &operator=(const TestSleeper &) = delete;
    uint32_t pid() const { return pid_; }
    /* Its command line as the process capture reports it. */
    const std::string &command_line() const { return cmd_line_; }
    /* Its executable: the full path, and the file name ("sleep",
     * "clt_sleeper.exe"). */
    const std::string &path() const { return path_; }
    const std::string &file_name() const { return file_name_; }

private:
    uint32_t pid_ = 0;
    void *handle_ = nullptr; /* Windows: the process handle */
    std::string cmd_line_, path_, file_name_;
};

/* The file name of the sleeper's executable: "sleep", "clt_sleeper.exe". */
std::string test_sleeper_name();

/* A parent process with one sleeping child of its own. */
class TestFamily {
public:
    /* PID_FILE is where the parent writes its child's pid. */
    explicit TestFamily(const std::string &pid_file);
    ~TestFamily();
    TestFamily(const TestFamily &) = delete;
    TestFamily &operator=(const TestFamily &) = delete;
    uint32_t parent() const { return parent_; }
    uint32_t child() const { return child_; }

private:
    uint32_t parent_ = 0, child_ = 0;
    void *handle_ = nullptr;
};

#endif
