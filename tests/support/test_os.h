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

#endif
