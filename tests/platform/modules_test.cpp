/*
 * modules_test.cpp - LoadLibraryW / GetProcAddress of the Linux platform
 * layer: ".dll" names are looked up in the agent directory "@".
 */
#include <gtest/gtest.h>

#include "platform/win32.h"
#include "tests/support/test_home.h"

namespace {

const WCHAR *w(const char16_t *s) { return reinterpret_cast<const WCHAR *>(s); }

TEST(Modules, DllNameOpensTheSharedObjectInTheAgentDirectory)
{
    TestHome home;
    /* Hidden from this installation: the name maps to @/DNSAPI.so only. */
    home.hide_module("DNSAPI.so");
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(w(u"DNSAPI.dll")), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    home.restore_module("DNSAPI.so");

    for (const char16_t *name : {u"DNSAPI.dll", u"DNSAPI.DLL"}) {
        HMODULE m = LoadLibraryW(w(name));
        ASSERT_NE(m, nullptr);
        EXPECT_NE(GetProcAddress(m, "DnsGetCacheDataTable"), nullptr);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(m, "DnsNoSuchFunction"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        EXPECT_TRUE(FreeLibrary(m));
    }
}

TEST(Modules, FailuresSetTheirErrorCodes)
{
    TestHome home;
    struct {
        const char16_t *name;
        DWORD error;
    } cases[] = {
        {u"zel_no_such_module.1.dll", ERROR_MOD_NOT_FOUND},
        {u"no_such_library_at_all.so", ERROR_MOD_NOT_FOUND}, /* not a .dll: used as given */
        {u"", ERROR_MOD_NOT_FOUND},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(w(c.name)), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

} // namespace
