/*
 * host_os_win32.cpp - host_os.h on Windows.  The console's control events
 * (Ctrl-C, Ctrl-Break, its closing, the user's log-off, the system's shut-
 * down) arrive on a thread of the system's, which only notes which came and
 * sets the stop event the main thread waits on with the control wake-up.
 * A closing console ends the process once its handler returns, so that
 * handler waits, bounded, until the main thread says the agent stopped.
 *
 * State: the events, made once by host_signals_start on the main thread;
 * the event that came, an atomic.
 */
#include "agent/host/host_os.h"
#include "agent/host/host_imports.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <stdlib.h>

#include <stdio.h>

#include <atomic>

const char k_host_signals_help[] =
    "clt-netctl reload re-reads the configuration; Ctrl-C, Ctrl-Break or closing the\n"
    "console stop the agent.  ";

namespace {

/* How long a closing console is kept open for the agent to stop; the
 * system ends the process some five seconds after the event anyway. */
constexpr DWORD kCloseWaitMs = 4500;

HANDLE g_stop_event = nullptr;    /* set by the control handler */
HANDLE g_wake_event = nullptr;    /* set by host_wake_raise */
HANDLE g_stopped_event = nullptr; /* set by host_stopped */
std::atomic<DWORD> g_ctrl{0};

const char *ctrl_name(DWORD ctrl)
{
    switch (ctrl) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console closing";
    case CTRL_LOGOFF_EVENT: return "the user logging off";
    case CTRL_SHUTDOWN_EVENT: return "the system shutting down";
    default: return "a console event";
    }
}

BOOL WINAPI on_ctrl(DWORD ctrl)
{
    g_ctrl.store(ctrl);
    SetEvent(g_stop_event);
    if (ctrl == CTRL_CLOSE_EVENT || ctrl == CTRL_LOGOFF_EVENT || ctrl == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_stopped_event, kCloseWaitMs);
    return TRUE;
}

std::string utf8_of(const wchar_t *w, size_t units)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, (int)units, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w, (int)units, s.data(), n, nullptr, nullptr);
    return s;
}

std::wstring wide_of(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w((size_t)(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

/* The system's text for a Win32 error, with its number. */
std::string error_text(DWORD code)
{
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string s = n ? utf8_of(text, n) : "";
    if (text)
        LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return (s.empty() ? "error" : s) + " (" + std::to_string(code) + ")";
}

} // namespace

bool host_signals_start(std::string *why)
{
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_stop_event || !g_wake_event || !g_stopped_event) {
        *why = "cannot make the wake-up events: " + error_text(GetLastError());
        return false;
    }
    if (!SetConsoleCtrlHandler(on_ctrl, TRUE)) {
        *why = "cannot take the console's events: " + error_text(GetLastError());
        return false;
    }
    return true;
}

host_event host_wait(int64_t timeout_ms)
{
    host_event ev;
    HANDLE handles[2] = {g_stop_event, g_wake_event};
    DWORD timeout = timeout_ms <= 0 ? 0 : timeout_ms >= INFINITE ? INFINITE - 1 : (DWORD)timeout_ms;
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (r == WAIT_OBJECT_0) {
        ev.what = host_event::stop;
        ev.cause = ctrl_name(g_ctrl.load());
    } else if (r == WAIT_OBJECT_0 + 1) {
        ev.what = host_event::control;
    } else if (r == WAIT_FAILED) {
        ev.what = host_event::failed;
        ev.cause = error_text(GetLastError());
    }
    return ev;
}

void host_wake_raise(void)
{
    SetEvent(g_wake_event);
}

/* The wake-up event resets itself when the wait takes it. */
void host_wake_drain(void) {}

void host_stopped(void)
{
    if (g_stopped_event)
        SetEvent(g_stopped_event);
}

/* The lock is one byte far past the pid text, so a second agent can still
 * read who holds it; the system drops it when the handle's process ends. */
int host_lock_home(const std::string &path, int *holder, std::string *why)
{
    *holder = 0;
    HANDLE h = CreateFileW(wide_of(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = error_text(GetLastError());
        return -1;
    }
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000u;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD e = GetLastError();
        if (e == ERROR_LOCK_VIOLATION) {
            char text[24] = "";
            DWORD got = 0;
            if (ReadFile(h, text, sizeof text - 1, &got, nullptr) && got > 0)
                *holder = atoi(text);
        } else {
            *why = error_text(e);
        }
        CloseHandle(h);
        return e == ERROR_LOCK_VIOLATION ? 0 : -1;
    }
    std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD wrote = 0;
    SetEndOfFile(h);
    WriteFile(h, pid.data(), (DWORD)pid.size(), &wrote, nullptr);
    return 1; /* the handle stays open: it is the lock */
}

/* A Windows service tells its state through the service control manager,
 * which this console program does not serve. */
void host_notify(const char *) {}

int64_t host_watchdog_ms(void)
{
    return 0;
}

int host_pid(void)
{
    return (int)GetCurrentProcessId();
}

/* The process reader opens what this token may open and says so per
 * process; nothing is known ahead. */
std::string host_describe_limits(void)
{
    return "";
}

void host_set_agent_home(const std::string &bin)
{
    _wputenv_s(L"CLT_AGENT_HOME", wide_of(bin).c_str());
}

/* By its full path, so that the loader never takes a module of that name
 * from another folder; the DLLs it imports are looked for beside it. */
void *host_open_module(const std::string &path, std::string *why)
{
    HMODULE module = LoadLibraryExW(wide_of(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module)
        return module;
    DWORD code = GetLastError();
    *why = error_text(code);
    /* "Module not found" is as often a DLL it needs: name those. */
    if (code == ERROR_MOD_NOT_FOUND) {
        std::string names;
        for (const std::string &name : missing_imports(path))
            names += (names.empty() ? "" : ", ") + name;
        if (!names.empty())
            *why += "; it needs " + names + ", which is neither beside it nor on the search path";
    }
    return nullptr;
}

void *host_module_symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void host_close_module(void *module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}

bool host_replace_file(const std::string &path, const std::string &text, std::string *why)
{
    std::string tmp = path + ".tmp";
    std::wstring wtmp = clt_widen(tmp), wpath = clt_widen(path);
    HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = "cannot create " + tmp + ": error " + std::to_string(GetLastError());
        return false;
    }
    DWORD wrote = 0;
    bool ok = WriteFile(h, text.data(), (DWORD)text.size(), &wrote, nullptr) && wrote == text.size();
    ok = CloseHandle(h) && ok;
    if (ok && MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    *why = "cannot write " + path + ": error " + std::to_string(GetLastError());
    DeleteFileW(wtmp.c_str());
    return false;
}

void host_exit_now(int code)
{
    _exit(code);
}
