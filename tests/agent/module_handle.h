/*
 * module_handle.h - a stand-in module of a test installation, opened as
 * the module opens its siblings, and a bounded wait for what it does on
 * its own threads.
 */
#ifndef CLT_TEST_MODULE_HANDLE_H
#define CLT_TEST_MODULE_HANDLE_H

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_home.h"

/* bin/FILE of HOME, closed with the handle. */
class ModuleHandle {
public:
    ModuleHandle(const TestHome &home, const std::string &file)
        : handle_(dlopen((home.bin() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL))
    {
    }
    ~ModuleHandle()
    {
        if (handle_)
            dlclose(handle_);
    }
    ModuleHandle(const ModuleHandle &) = delete;
    ModuleHandle &operator=(const ModuleHandle &) = delete;
    void *symbol(const char *name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
    bool loaded() const { return handle_ != nullptr; }

private:
    void *handle_;
};

/* Whether COND holds within 10 s. */
template <typename Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

#endif
