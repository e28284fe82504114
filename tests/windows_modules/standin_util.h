/*
 * standin_util.h - what the Windows tests of the stand-in modules share: a
 * stand-in loaded from a throw-away installation as the module loads it
 * (dll_open of "NAME.dll", which is @\NAME.dll) and a bounded wait.
 */
#ifndef CLT_TESTS_WINDOWS_MODULES_STANDIN_UTIL_H
#define CLT_TESTS_WINDOWS_MODULES_STANDIN_UTIL_H

#include <string>

#include "agent/tavbase/tavbase.h"
#include "platform/win32.h"
#include "tests/support/test_home.h"

class StandIn {
public:
    explicit StandIn(const char *dll) : handle_(dll_open(dll)) {}
    ~StandIn() { close(); }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    bool loaded() const { return handle_ != nullptr; }
    template <typename Fn> Fn fn(const char *name) const
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(dll_get_addr(handle_, name)));
    }
    void *symbol(const char *name) const { return dll_get_addr(handle_, name); }
    void close()
    {
        if (handle_)
            dll_close(handle_);
        handle_ = nullptr;
    }

private:
    void *handle_;
};

/* Polls COND every 10 ms for up to TIMEOUT_MS. */
template <typename Cond> bool eventually(Cond cond, int timeout_ms = 5000)
{
    ULONGLONG end = GetTickCount64() + (ULONGLONG)timeout_ms;
    for (;;) {
        if (cond())
            return true;
        if (GetTickCount64() >= end)
            return false;
        Sleep(10);
    }
}

/* A wide text as UTF-8. */
std::string utf8(const std::wstring &w);

#endif
