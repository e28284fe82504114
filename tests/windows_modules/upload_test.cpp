/*
 * upload_test.cpp - the upload stand-in as a Windows DLL: each report is
 * one line of var/spool/upload2mgr/KIND.jsonl, appended at the end of
 * what is there (also by another writer meanwhile), a fragment left by an
 * earlier writer never joins a report, a moved spool is followed by a new
 * file at the path, and the forced result of upload2mgr.ini holds.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <string>

#include "clt_net/upload.h"
#include "tests/windows_modules/standin_util.h"

namespace {

constexpr const char *kSpool = "var/spool/upload2mgr/3.jsonl";

class UploadSpool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll_.loaded());
        upload_ = dll_.fn<upload2mgr_fn>("_upload2mgr");
        ASSERT_NE(upload_, nullptr);
    }
    int32_t send(const char *text, int32_t kind = 3) { return upload_(kind, text, (uint32_t)strlen(text), 1); }

    TestHome home_;
    StandIn dll_{"zel_upload2mgr.2.dll"};
    upload2mgr_fn upload_ = nullptr;
};

TEST_F(UploadSpool, EachReportIsOneLineAtTheEnd)
{
    EXPECT_EQ(send("{\"a\":1}"), 0);
    /* Another writer appends meanwhile: the next report still goes after it. */
    home_.append(kSpool, "{\"other\":true}\n");
    EXPECT_EQ(send("{\"a\":2}"), 0);
    EXPECT_EQ(send("{\"dns\":1}", 5), 0);
    EXPECT_EQ(home_.read(kSpool), "{\"a\":1}\n{\"other\":true}\n{\"a\":2}\n");
    EXPECT_EQ(home_.read("var/spool/upload2mgr/5.jsonl"), "{\"dns\":1}\n");
    EXPECT_EQ(upload_(3, "a\nb", 3, 1), -102);
}

TEST_F(UploadSpool, FragmentFoundAtOpenNeverJoinsAReport)
{
    home_.write(kSpool, "{\"cut");
    EXPECT_EQ(send("{\"b\":1}"), 0);
    EXPECT_EQ(home_.read(kSpool), "{\"cut\n{\"b\":1}\n");
}

TEST_F(UploadSpool, MovedSpoolIsFollowedByANewFile)
{
    EXPECT_EQ(send("{\"n\":1}"), 0);
    ASSERT_EQ(rename(home_.path(kSpool).c_str(), home_.path("var/spool/moved.jsonl").c_str()), 0);
    Sleep(150); /* past the interval in which the path is not looked at again */
    EXPECT_EQ(send("{\"n\":2}"), 0);
    EXPECT_EQ(home_.read("var/spool/moved.jsonl"), "{\"n\":1}\n");
    EXPECT_EQ(home_.read(kSpool), "{\"n\":2}\n");
}

TEST_F(UploadSpool, ForcedResultIsReturned)
{
    home_.write("config/upload2mgr.ini", "[upload]\nresult = 7\n");
    EXPECT_EQ(send("{\"kept\":1}"), 7);
    home_.write("config/upload2mgr.ini", "[upload]\nresult = -5\n");
    EXPECT_EQ(send("{\"dropped\":1}"), -5);
    EXPECT_EQ(home_.read(kSpool), "{\"kept\":1}\n");
}

} // namespace
