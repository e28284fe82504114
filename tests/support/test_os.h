/*
 * test_os.h - what the shared test fixtures ask of the system:
 * environment variables, a fresh temporary folder, and putting a staged
 * file into a test installation.  test_os_posix.cpp and test_os_win32.cpp.
 */
#ifndef CLT_TESTS_SUPPORT_TEST_OS_H
#define CLT_TESTS_SUPPORT_TEST_OS_H

#include <string>

/* Sets or removes a variable of this process's environment, where the
 * platform layer reads it (getenv; on Windows the C runtime's copy). */
void test_set_env(const char *name, const std::string &value);
void test_unset_env(const char *name);
/* The value, or false when it is not set. */
bool test_get_env(const char *name, std::string *value);

/* A folder made for this call only (it did not exist before); throws when
 * none can be made. */
std::string test_make_temp_dir(const char *prefix);

/* Renames FROM over TO in one step, whatever TO held (rename(2); on
 * Windows MoveFileExW, as the C runtime's rename refuses an existing TO). */
void test_replace_file(const std::string &from, const std::string &to);

/* Makes TO stand for the staged file FROM: a symbolic link on Linux, a
 * hard link (else a copy) on Windows, where a DLL found through a link
 * would look for its siblings beside the link's target. */
void test_link_staged(const std::string &from, const std::string &to);

/* The permission bits of PATH (links followed), -1 when it does not
 * exist, or kModeNotKept where the system keeps none (Windows, whose
 * privacy is an access list: tests/windows checks it on real Windows). */
constexpr int kModeNotKept = -2;
int test_file_mode(const std::string &path);
/* Expects PATH to have the bits EXPECTED where the system keeps bits. */
#define EXPECT_MODE(expected, path)                                                                  \
    do {                                                                                             \
        int clt_mode_ = test_file_mode(path);                                                        \
        if (clt_mode_ != kModeNotKept) {                                                             \
            EXPECT_EQ((int)(expected), clt_mode_) << (path);                                         \
        }                                                                                            \
    } while (0)

/* Sets PATH's permission bits where the system keeps bits (chmod). */
void test_set_mode(const std::string &path, int mode);

/* Sets the process's umask where the system has one; the old value. */
int test_set_umask(int mask);

/* A page of memory that faults when read, and its release: a pointer no
 * formatter may ever read. */
void *test_guard_page();
void test_free_guard_page(void *page);

/* Sleeps MS milliseconds. */
void test_sleep_ms(int ms);

/* This process's id. */
unsigned test_pid();

/* The file of an agent module: STEM.so on Linux, STEM.dll on Windows
 * ("zel_etw.2" is zel_etw.2.so or zel_etw.2.dll). */
std::string module_file(const std::string &stem);
/* A library of the system and a function it has, opened by a name that is
 * no agent module: libz.so.1 and crc32, or kernel32's full path and
 * GetTickCount64. */
std::string system_library(std::string *symbol);

/* A library of the staged agent that is none of the modules (for tests of
 * a module without the functions asked for): libcl_ev.so, cl_ev.dll. */
std::string foreign_library();

#endif
