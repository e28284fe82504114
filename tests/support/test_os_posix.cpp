/*
 * test_os_posix.cpp - test_os.h on Linux.
 */
#include "tests/support/test_os.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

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
