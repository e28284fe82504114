/*
 * cap_process_test.cpp - the process-capture stand-in as a Windows DLL: a
 * query gives the process itself, then its ancestors (the test program
 * for its child); each record carries the image path, the command line,
 * the token's user, the image's md5 (checked against CryptoAPI's), a guid
 * that stays the same for the life of the process, and the application
 * type last tagged.  A process that ended is not answered (no process feed
 * on Windows).
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clt_net/proc_info.h"
#include "tests/support/test_child.h"
#include "tests/windows_modules/standin_util.h"

/* After windows.h, which standin_util.h brings in through platform/win32.h. */
#include <wincrypt.h>

namespace {

/* The md5 of a file by another implementation than the stand-in's. */
std::string reference_md5(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    std::string hex;
    if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), (DWORD)data.size(), 0)) {
        BYTE digest[16];
        DWORD n = sizeof digest;
        if (CryptGetHashParam(hash, HP_HASHVAL, digest, &n, 0))
            for (BYTE b : digest) {
                char two[3];
                snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
    }
    if (hash)
        CryptDestroyHash(hash);
    if (prov)
        CryptReleaseContext(prov, 0);
    return hex;
}

std::string user_name()
{
    wchar_t name[256];
    DWORD n = 256;
    return GetUserNameW(name, &n) ? utf8(name) : "";
}

std::wstring own_path()
{
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return std::wstring(path, n);
}

class CapProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll_.loaded());
        init_ = dll_.fn<init_process_info_fn>("_init_process_info");
        free_ = dll_.fn<free_process_info_fn>("_free_process_info");
        query_ = dll_.fn<query_process_info_fn>("_query_process_info");
        pop_ = dll_.fn<pop_process_info_fn>("_pop_process_info");
        pick_ = dll_.fn<pick_process_info_fn>("_pick_process_info");
        tag_ = dll_.fn<add_app_type_fn>("_add_app_type");
        ASSERT_TRUE(init_ && free_ && query_ && pop_ && pick_ && tag_);
        ASSERT_EQ(init_(16), 0);
    }
    void TearDown() override
    {
        if (free_)
            free_();
    }

    TestHome home_;
    StandIn dll_{"zel_cap_process.4.dll"};
    init_process_info_fn init_ = nullptr;
    free_process_info_fn free_ = nullptr;
    query_process_info_fn query_ = nullptr;
    pop_process_info_fn pop_ = nullptr;
    pick_process_info_fn pick_ = nullptr;
    add_app_type_fn tag_ = nullptr;
};

TEST_F(CapProcess, ChildAndItsParentAsTheSystemKnowsThem)
{
    TestSleeper child;
    ASSERT_NE(child.pid(), 0u);
    ASSERT_EQ(query_(child.pid(), 1), 0);
    proc_info *self = pop_();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->pid, (int32_t)child.pid());
    EXPECT_EQ(self->guid_kind, PROC_GUID_PLAIN);
    EXPECT_EQ(self->guid & ((1u << 22) - 1), child.pid());
    EXPECT_STRCASEEQ(self->path, child.path().c_str());
    EXPECT_EQ(std::string(self->cmd_line), child.command_line());
    EXPECT_EQ(std::string(self->md5), reference_md5(child.path()));
    EXPECT_EQ(std::string(self->md5).size(), 32u);
    EXPECT_EQ(std::string(self->user_name), user_name());
    uint64_t guid = self->guid;

    proc_info *parent = pick_(0);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->pid, (int32_t)GetCurrentProcessId());
    EXPECT_STRCASEEQ(parent->path, utf8(own_path()).c_str());
    EXPECT_EQ(pop_(), parent);

    EXPECT_EQ(tag_(child.pid(), "other_lp", 8), 0);
    ASSERT_EQ(query_(child.pid(), 0), 0);
    self = pop_();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->guid, guid);
    EXPECT_STREQ(self->app_type, "other_lp");

}

TEST_F(CapProcess, ProcessThatEndedIsNotAnswered)
{
    uint32_t pid;
    {
        TestSleeper child;
        pid = child.pid();
        ASSERT_EQ(query_(pid, 1), 0);
    }
    EXPECT_NE(query_(pid, 1), 0);
    EXPECT_EQ(pop_(), nullptr);
}

TEST_F(CapProcess, ProcessesThatDoNotRunAreNotAnswered)
{
    EXPECT_NE(query_(0, 1), 0);
    EXPECT_NE(query_(1u << 22, 1), 0);
    EXPECT_NE(tag_(0, "other_lp", 8), 0);
}

} // namespace
