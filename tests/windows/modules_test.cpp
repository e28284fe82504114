/*
 * modules_test.cpp - loading modules on Windows: LoadLibraryW by full path,
 * GetProcAddress and their errors, the agent directory "@" and module
 * paths of platform/windows/home.cpp, and the base library's dll_open,
 * which looks for "name.dll" in "@" only.
 *
 * clt_probe.dll (probe/) is built beside this program.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "agent/tavbase/tavbase.h"
#include "platform/home.h"
#include "platform/win32.h"
#include "tests/windows/win_test_util.h"

namespace {

std::string exe_folder()
{
    char folder[4096];
    EXPECT_EQ(clt_exe_folder(folder, sizeof folder), 0);
    return folder;
}

typedef int (*probe_fn)(void);

probe_fn probe_of(HMODULE module)
{
    return reinterpret_cast<probe_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(module, "clt_probe_answer")));
}

/* An empty folder of its own as "@" (CLT_AGENT_HOME) for one test. */
class AgentHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_fresh_temp_dir(L"clt_home_");
        ASSERT_FALSE(dir_.empty());
        set_home(dir_);
    }

    void TearDown() override
    {
        set_home(L"");
        remove_tree(dir_);
    }

    static void set_home(const std::wstring &dir)
    {
        _wputenv((L"CLT_AGENT_HOME=" + dir).c_str());
    }

    std::string home()
    {
        char out[4096];
        EXPECT_EQ(clt_agent_home(out, sizeof out), 0);
        return out;
    }

    std::wstring dir_;
};

TEST(WindowsModules, FullPathLoadsAndGetProcAddressFindsOnlyExports)
{
    std::wstring path = widen(exe_folder()) + L"\\clt_probe.dll";
    HMODULE m = LoadLibraryW(path.c_str());
    ASSERT_NE(m, nullptr) << "error " << GetLastError();
    probe_fn answer = probe_of(m);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, "clt_no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(m));

    SetLastError(0);
    EXPECT_EQ(LoadLibraryW((widen(exe_folder()) + L"\\clt_no_such_module.dll").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

/* Why "name.dll" must become a full path: a bare name is searched for in
 * the executable's folder (and the system's, and PATH), so a module absent
 * from "@" is still found elsewhere. */
TEST_F(AgentHome, DllOpenLooksInTheAgentDirectoryOnly)
{
    HMODULE bare = LoadLibraryW(L"clt_probe.dll");
    EXPECT_NE(bare, nullptr) << "a bare name finds the DLL beside the executable";
    if (bare)
        FreeLibrary(bare);

    SetLastError(0);
    EXPECT_EQ(dll_open("clt_probe.dll"), nullptr) << "not in @";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);

    std::wstring from = widen(exe_folder()) + L"\\clt_probe.dll";
    ASSERT_TRUE(CopyFileW(from.c_str(), (dir_ + L"\\clt_probe.dll").c_str(), FALSE));
    void *m = dll_open("clt_probe.dll");
    ASSERT_NE(m, nullptr);
    auto answer = reinterpret_cast<probe_fn>(dll_get_addr(m, "clt_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    SetLastError(0);
    EXPECT_EQ(dll_get_addr(m, "clt_no_such_function"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    dll_close(m);
}

TEST_F(AgentHome, ModulePathPutsBareDllNamesIntoTheAgentDirectory)
{
    const std::string at = home();
    struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"zel_upload2mgr.2.dll", at + "\\zel_upload2mgr.2.dll"},
        {"DNSAPI.DLL", at + "\\DNSAPI.DLL"},
        {"C:\\agent\\x.dll", "C:\\agent\\x.dll"}, /* a path is used as given */
        {"sub/x.dll", "sub/x.dll"},
        {"libfoo.so", "libfoo.so"},
    };
    for (const auto &c : cases) {
        char out[4096];
        ASSERT_EQ(clt_module_path(c.name, out, sizeof out), 0) << c.name;
        EXPECT_EQ(std::string(out), c.path);
    }
    char tiny[8];
    EXPECT_EQ(clt_module_path("zel_upload2mgr.2.dll", tiny, sizeof tiny), -1);
    EXPECT_EQ(clt_module_path(nullptr, tiny, sizeof tiny), -1);
}

TEST_F(AgentHome, AgentHomeIsTheVariableWithoutTrailingSeparatorsElseTheExecutablesFolder)
{
    struct {
        const wchar_t *value;
        const char *home;
    } cases[] = {
        {L"C:\\agent\\bin\\", "C:\\agent\\bin"},
        {L"D:/agent//", "D:/agent"},
        {L"C:\\", "C:\\"}, /* a drive root keeps its separator */
    };
    for (const auto &c : cases) {
        set_home(c.value);
        EXPECT_EQ(home(), c.home);
    }
    set_home(L"");
    EXPECT_EQ(home(), exe_folder());
    /* The executable's folder holds this program's own probe DLL. */
    EXPECT_NE(GetFileAttributesW((widen(exe_folder()) + L"\\clt_probe.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);
}

} // namespace
