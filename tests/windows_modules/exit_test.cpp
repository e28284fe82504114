/*
 * exit_test.cpp - a process that ends while the stand-ins' threads and
 * files are in use ends at once and with its own exit code: no static
 * destructor of a stand-in DLL waits for a thread that ExitProcess ended.
 * The test runs this program again as a child that loads the stand-ins,
 * uses them, and calls exit() with the watcher thread still running.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "clt_net/proc_info.h"
#include "clt_net/upload.h"
#include "tests/support/test_os.h"
#include "tests/windows_modules/standin_util.h"

namespace {

constexpr const char *kChildVariable = "CLT_EXIT_PROBE";
constexpr int kChildExitCode = 42;
constexpr DWORD kChildBoundMs = 30000;

TEST(ProcessExit, EndsAtOnceWhileStandInsRun)
{
    std::string probe;
    if (test_get_env(kChildVariable, &probe) && probe == "1") {
        /* "@" is the parent's test installation (CLT_AGENT_HOME). */
        StandIn sw("zel_module_switch.1.dll");
        StandIn up("zel_upload2mgr.2.dll");
        StandIn cap("zel_cap_process.4.dll");
        if (!sw.loaded() || !up.loaded() || !cap.loaded())
            exit(1);
        auto upload = up.fn<upload2mgr_fn>("_upload2mgr");
        auto init = cap.fn<init_process_info_fn>("_init_process_info");
        if (!upload || upload(3, "{}", 2, 1) != 0 || !init || init(16) != 0)
            exit(2);
        exit(kChildExitCode); /* the watcher runs, the spool is open */
    }

    TestHome home;
    wchar_t exe[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=ProcessExit.EndsAtOnceWhileStandInsRun";
    test_set_env(kChildVariable, "1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    test_unset_env(kChildVariable);
    ASSERT_TRUE(started);
    DWORD waited = WaitForSingleObject(pi.hProcess, kChildBoundMs);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child hung at exit";
    EXPECT_EQ(code, (DWORD)kChildExitCode);
}

} // namespace
