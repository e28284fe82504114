/*
 * tavbase_win32_test.cpp - the Windows half of the base library
 * (agent/tavbase/tavbase_win32.cpp), through the library's interface:
 * private folders and files (the log, keep-alive files) with an access list
 * of the agent's user and SYSTEM only, the replace-by-rename write, file
 * stamps, the clock and its test override, locks, and address texts.
 * dll_open is in modules_test.cpp.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "platform/win32.h"
#include "tests/windows/win_test_util.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <aclapi.h>
#include <sddl.h>

namespace {

/* A fresh temporary folder (UTF-8 path) of its own for each test, inside
 * which the test makes what it needs; removed with what is in it. */
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::wstring dir = make_fresh_temp_dir(L"clt_tavbase_");
        ASSERT_FALSE(dir.empty());
        top_ = dir;
        root_ = narrow(dir) + "\\t";
    }
    void TearDown() override { remove_tree(top_); }

    /* Writes a new file and renames it over PATH, as the writers of the
     * files the stand-ins watch do. */
    static void replace(const std::string &path, const std::string &text)
    {
        std::wstring tmp = widen(path + ".new");
        FILE *f = _wfopen(tmp.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        ASSERT_TRUE(MoveFileExW(tmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING));
    }

    static std::string read(const std::string &path)
    {
        std::string text;
        FILE *f = _wfopen(widen(path).c_str(), L"rb");
        if (!f)
            return "(missing)";
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }

    std::wstring top_;
    std::string root_; /* not made yet: the tests make it, or see it made */
};

/* The access list of a file or folder: the SIDs it allows, and whether
 * the list is protected from the parent's and its entries inherited. */
struct Acl {
    bool is_protected = false;
    std::vector<std::wstring> allowed;
    int inherited = 0;
};

Acl acl_of(const std::string &path)
{
    Acl acl;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return acl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    acl.is_protected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&ace)) ||
            ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        LPWSTR sid = nullptr;
        ConvertSidToStringSidW(&ace->SidStart, &sid);
        acl.allowed.push_back(std::wstring(sid ? sid : L"?"));
        LocalFree(sid);
        acl.inherited += (ace->Header.AceFlags & INHERITED_ACE) != 0;
    }
    LocalFree(sd);
    return acl;
}

const std::wstring kSystem = L"S-1-5-18";

/* Wine keeps no access list of its own for a file: it answers one made from
 * the Unix mode bits, so the lists are checked on Windows only. */
bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

/* PATH allows the agent's user and SYSTEM and nobody else; INHERITED of
 * those entries come from the parent folder. */
void expect_private(const std::string &path, bool is_protected, int inherited)
{
    Acl acl = acl_of(path);
    EXPECT_EQ(acl.is_protected, is_protected) << path;
    ASSERT_EQ(acl.allowed.size(), 2u) << path;
    EXPECT_NE(acl.allowed[0], kSystem) << path;
    EXPECT_EQ(acl.allowed[1], kSystem) << path;
    EXPECT_EQ(acl.inherited, inherited) << path;
}

/* The log folder and its parents are made private, and so is the log file,
 * with a list of its own (what a file made in the folder otherwise would
 * inherit from it). */
TEST_F(TempDir, LogFolderAndFileAreForTheAgentsUserAndSystemOnly)
{
    std::string dir = root_ + "\\var\\log/agent";
    ASSERT_EQ(autolog_init(dir.c_str(), 2), 0);
    error_output(LOG_ERROR, "test", 1, "a line");
    autolog_deinit();
    EXPECT_NE(read(dir + "\\clt_net.log").find("a line"), std::string::npos);

    /* A file where a folder should be. */
    ASSERT_EQ(autolog_init((dir + "\\clt_net.log").c_str(), 2), -1);
    EXPECT_EQ(errno, ENOTDIR);

    if (under_wine())
        GTEST_SKIP() << "Wine keeps no access lists";
    for (const std::string &folder : {root_, root_ + "\\var", dir})
        expect_private(folder, true, 0);
    expect_private(dir + "\\clt_net.log", true, 0);
}

/* Keep-alive files are written whole through a temporary and a replace. */
TEST_F(TempDir, KeepAliveFileIsReplacedWholeAndIsPrivate)
{
    _wputenv((L"CLT_AGENT_HOME=" + widen(root_ + "\\bin")).c_str());
    ASSERT_EQ(reg_module("clt", 30), 0);
    std::string path = root_ + "\\bin/../var/run/keepalive_clt";
    std::string first = read(path);
    EXPECT_EQ(first.substr(first.find(' ')), " 30\n");
    ASSERT_EQ(reg_module("clt", 45), 0);
    std::string second = read(path);
    EXPECT_EQ(second.substr(second.find(' ')), " 45\n");
    EXPECT_EQ(read(path + ".tmp"), "(missing)");
    unload_keepalive_resource();
    _wputenv(L"CLT_AGENT_HOME=");

    if (under_wine())
        GTEST_SKIP() << "Wine keeps no access lists";
    expect_private(path, true, 0);
}

/* Descriptors of private folders and files, as the spool and the log use
 * them: opened in a folder by name, appended to, and refused when the name
 * holds something else. */
TEST_F(TempDir, PrivateFilesOpenByNameInTheirFolderAndRefuseWhatIsNotAFile)
{
    const char *why = "unset";
    int dir = tav_private_dir_open((root_ + "\\spool").c_str(), &why);
    ASSERT_GE(dir, 0) << "made when missing";
    EXPECT_EQ(why, nullptr);
    for (const char *text : {"one\n", "two\n"}) {
        int fd = tav_private_file_open(dir, "3.jsonl", O_WRONLY | O_APPEND | O_CREAT, &why);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(_write(fd, text, 4), 4);
        EXPECT_EQ(_close(fd), 0);
    }
    EXPECT_EQ(read(root_ + "\\spool\\3.jsonl"), "one\ntwo\n");

    struct {
        const char *name;
        int flags;
        int error;
        const char *why;
    } refused[] = {
        {"3.jsonl", O_WRONLY | O_TRUNC, EINVAL, nullptr}, /* would cut before the checks */
        {"sub\\x", O_WRONLY | O_CREAT, EINVAL, nullptr},
        {"", O_WRONLY | O_CREAT, EINVAL, nullptr},
        {"missing", O_WRONLY, ENOENT, nullptr},
        {"folder", O_WRONLY | O_CREAT, EISDIR, "not a regular file"},
    };
    ASSERT_TRUE(CreateDirectoryW(widen(root_ + "\\spool\\folder").c_str(), nullptr));
    for (const auto &c : refused) {
        why = "unset";
        errno = 0;
        EXPECT_EQ(tav_private_file_open(dir, c.name, c.flags, &why), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        if (c.why)
            EXPECT_STREQ(why, c.why) << c.name;
        else
            EXPECT_EQ(why, nullptr) << c.name;
    }
    _close(dir);

    why = nullptr;
    EXPECT_EQ(tav_private_dir_open((root_ + "\\spool\\3.jsonl").c_str(), &why), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_STREQ(why, "not a folder");
    EXPECT_EQ(tav_private_file_open(-1, "x", O_WRONLY | O_CREAT, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

/* A symbolic link in the folder's or the file's place is refused, not
 * followed.  Making one needs a privilege on Windows, and Wine makes none;
 * where none can be made there is nothing to check. */
TEST_F(TempDir, LinksInPlaceOfAFolderOrAFileAreRefused)
{
    int dir = tav_private_dir_open(root_.c_str(), nullptr);
    ASSERT_GE(dir, 0);
    ASSERT_TRUE(CreateDirectoryW(widen(root_ + "\\real").c_str(), nullptr));
    replace(root_ + "\\real\\target.log", "keep");
    /* Wine's CreateSymbolicLinkW says yes and makes nothing. */
    bool made = CreateSymbolicLinkW(widen(root_ + "\\linked").c_str(),
                                    widen(root_ + "\\real").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                CreateSymbolicLinkW(widen(root_ + "\\file.log").c_str(),
                                    widen(root_ + "\\real\\target.log").c_str(), 0) &&
                GetFileAttributesW(widen(root_ + "\\file.log").c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!made) {
        _close(dir);
        GTEST_SKIP() << "no symbolic links can be made here";
    }
    const char *why = nullptr;
    EXPECT_EQ(tav_private_dir_open((root_ + "\\linked").c_str(), &why), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_STREQ(why, "a symbolic link");
    why = nullptr;
    EXPECT_EQ(tav_private_file_open(dir, "file.log", O_WRONLY | O_APPEND, &why), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_STREQ(why, "a symbolic link");
    EXPECT_EQ(read(root_ + "\\real\\target.log"), "keep");
    _close(dir);
}

TEST_F(TempDir, FileStampSeesAppearingChangingAndVanishingFiles)
{
    ASSERT_TRUE(CreateDirectoryW(widen(root_).c_str(), nullptr));
    std::string path = root_ + "\\switch.ini";
    tav_file_stamp stamp{};
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 1) << "first look";
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 0) << "still missing";
    replace(path, "a");
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 1) << "appeared";
    EXPECT_EQ(stamp.size, 1u);
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 0);
    /* A same-sized replacement within the same clock tick is still a new
     * file: its file index differs. */
    replace(path, "b");
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 1) << "replaced";
    ASSERT_TRUE(DeleteFileW(widen(path).c_str()));
    EXPECT_EQ(tav_file_changed(&stamp, path.c_str()), 1) << "vanished";
    EXPECT_EQ(stamp.exists, 0);
}

TEST(TavbaseWin32, ClockIsMonotonicMillisecondsUnlessTheTestClockIsSet)
{
    timer_init();
    uint64_t a = timer_ticks2ms(timer_get_ticks());
    Sleep(20);
    uint64_t b = timer_ticks2ms(timer_get_ticks());
    EXPECT_GE(b, a + 10);
    EXPECT_LT(b, a + 10000);
    tavbase_test_set_clock_ms(123456);
    EXPECT_EQ(timer_ticks2ms(timer_get_ticks()), 123456u);
    tavbase_test_clear_clock();
    EXPECT_GE(timer_ticks2ms(timer_get_ticks()), b);
}

TEST(TavbaseWin32, MutexExcludesAndRejectsMissingArguments)
{
    th_mutex_t m = nullptr;
    ASSERT_EQ(th_mutex_init(&m), 0);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                th_mutex_lock(&m);
                counter++;
                th_mutex_unlock(&m);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    th_mutex_destroy(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(th_mutex_init(nullptr), EINVAL);
    EXPECT_EQ(th_mutex_lock(&m), EINVAL);
}

TEST(TavbaseWin32, AddressTextsAndNamesFromTheHostsFile)
{
    char out[16];
    ASSERT_NE(get_ipaddr_by_host("127.0.0.9", out), 0);
    EXPECT_STREQ(out, "127.0.0.9");
    ASSERT_NE(get_ipaddr_by_host("localhost", out), 0); /* answered locally, no DNS query */
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(get_ipaddr_by_host("", out), 0);
    EXPECT_EQ(get_ipaddr_by_host(nullptr, out), 0);

    EXPECT_STREQ(tavbase_basename("C:\\agent\\bin\\zel_etw.2.dll"), "zel_etw.2.dll");
    EXPECT_STREQ(tavbase_basename("var/log/x.log"), "x.log");
    EXPECT_EQ(tavbase_basename("C:\\agent\\"), nullptr);
    EXPECT_EQ(velmar_crc32("123456789", 9), 0xCBF43926u); /* the CRC-32 check value */
}

} // namespace
