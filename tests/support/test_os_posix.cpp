/*
 * test_os_posix.cpp - test_os.h on Linux.
 */
#include "tests/support/test_os.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

// Thin wrappers over POSIX and Linux calls for the environment, temporary folders, links, modes,
// guard pages and library names. They keep no state of their own, but the environment and the
// umask belong to the whole process, so a change outlives the test that made it unless undone.
// Making a folder, linking and renaming throw on failure, while test_file_mode returns -1 and
// test_guard_page null.
void test_set_env(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

void test_unset_env(const char *name)
{
    unsetenv(name);
}

bool test_get_env(const char *name, std::string *value)
{
    const char *v = getenv(name);
    if (!v)
        return false;
    *value = v;
    return true;
}

std::string test_make_temp_dir(const char *prefix)
{
    // mkdtemp overwrites the six X's in place, so the template must be a writable string, which
    // afterwards holds the real name.
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void test_link_staged(const std::string &from, const std::string &to)
{
    std::filesystem::create_symlink(from, to);
}

void test_replace_file(const std::string &from, const std::string &to)
{
    std::filesystem::rename(from, to);
}

int test_file_mode(const std::string &path)
{
    struct stat st;
    // The mask drops the file type: 0100644 gives 0644.
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

void test_set_mode(const std::string &path, int mode)
{
    chmod(path.c_str(), (mode_t)mode);
}

int test_set_umask(int mask)
{
    // umask returns the previous mask; passing it back restores it.
    return (int)umask((mode_t)mask);
}

void *test_guard_page()
{
    void *page = mmap(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : page;
}

void test_free_guard_page(void *page)
{
    munmap(page, (size_t)sysconf(_SC_PAGESIZE));
}

void test_sleep_ms(int ms)
{
    // tv_nsec must stay below a second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

unsigned test_pid()
{
    return (unsigned)getpid();
}

std::string module_file(const std::string &stem)
{
    return stem + ".so";
}

std::string foreign_library()
{
    return "libcl_ev.so";
}

std::string system_library(std::string *symbol)
{
    *symbol = "crc32";
    return "libz.so.1";
}
