/*
 * test_child_win32.cpp - test_child.h on Windows: clt_sleeper.exe from the
 * test programs' folder (a family's parent is clt_parent.exe), started
 * with CreateProcessW and ended with TerminateProcess (a family's child
 * first, then its parent).
 */
#include "tests/support/test_child.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

/* A program beside the running test program. */
std::string sibling(const wchar_t *name)
{
    wchar_t path[MAX_PATH * 4];
    // Takes the full path of the running program and swaps its last part: C:\t\run.exe gives
    // C:\t\clt_sleeper.exe for that name.
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring p(path, n);
    return clt_narrow(p.substr(0, p.find_last_of(L"\\/")) + L"\\" + name);
}

std::string sleeper_path()
{
    return sibling(L"clt_sleeper.exe");
}

/* Starts EXE with CMD_LINE; the process handle and its pid, or null. */
HANDLE start(const std::string &exe, const std::string &cmd_line, uint32_t *pid)
{
    // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
    std::wstring cmd = clt_widen(cmd_line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(clt_widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    // The thread handle is not needed; the process handle passes to the caller, who gives it to
    // end().
    CloseHandle(pi.hThread);
    *pid = pi.dwProcessId;
    return pi.hProcess;
}

// Closes HANDLE as well, so it must not be used afterwards; null is ignored. TerminateProcess
// returns before the process is gone, hence the wait, bounded to ten seconds.
void end(void *handle)
{
    if (!handle)
        return;
    TerminateProcess(static_cast<HANDLE>(handle), 1);
    WaitForSingleObject(static_cast<HANDLE>(handle), 10000);
    CloseHandle(static_cast<HANDLE>(handle));
}

} // namespace

std::string test_sleeper_name()
{
    return "clt_sleeper.exe";
}

TestSleeper::TestSleeper(const std::string &copy)
{
    std::string exe = sleeper_path();
    if (!copy.empty()) {
        std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
        std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing);
        exe = copy;
    }
    // This sleeper counts in milliseconds, so 30 seconds become 30000. The quotes keep a path with
    // spaces in one argument.
    cmd_line_ = "\"" + exe + "\" " + std::to_string(kTestChildSeconds * 1000);
    path_ = exe;
    file_name_ = std::filesystem::path(exe).filename().string();
    // On failure the handle is null and pid_ stays 0, and the destructor has nothing to end.
    handle_ = start(exe, cmd_line_, &pid_);
}

TestSleeper::~TestSleeper()
{
    end(handle_);
}

TestFamily::TestFamily(const std::string &pid_file)
{
    std::string exe = sibling(L"clt_parent.exe");
    handle_ = start(exe, "\"" + exe + "\" " + std::to_string(kTestChildSeconds * 1000) + " --child \"" + pid_file + "\"",
                    &parent_);
    // Polls for the pid the parent writes, up to 1000 times with 10 ms between; without a started
    // parent the loop is skipped.
    for (int i = 0; i < 1000 && child_ == 0 && handle_; i++) {
        std::ifstream in(pid_file);
        in >> child_;
        if (child_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TestFamily::~TestFamily()
{
    if (child_) {
        // Ending the parent would not end its child here, so the child is opened by pid with just
        // the rights to terminate and wait. If it cannot be opened, the null handle is ignored by
        // end().
        HANDLE c = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child_);
        end(c);
    }
    end(handle_);
}
