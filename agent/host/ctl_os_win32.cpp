/*
 * ctl_os_win32.cpp - ctl_exchange over the installation's named pipe
 * (platform/windows/pipe_name.h).  A pipe has no half close, so the
 * replies are read until as many have come as lines were sent (a reply
 * ends with its "result: " line), then the pipe is closed.
 *
 * The server is checked before anything is sent: the pipe must belong to
 * this user (or to the default owner of its objects), SYSTEM or the
 * administrators (an agent run elevated or as a service), so that a pipe
 * another user made under that name first never gets the requests.  The client lets the server identify it, never act as
 * it (SECURITY_IDENTIFICATION).
 */
#include "agent/host/ctl_os.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"
#include "platform/windows/pipe_name.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <aclapi.h>
#include <io.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

/* How long a busy pipe (every instance taken) is waited for. */
constexpr DWORD kBusyWaitMs = 2000;
/* Step of the wait for replies. */
constexpr DWORD kReadPollMs = 10;

/* Whether the pipe's owner is this user (or the owner this user's objects
 * get, its token's default owner), SYSTEM or the administrators. */
bool server_trusted(HANDLE pipe)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
        return false;
    bool ok = owner && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
        std::vector<BYTE> sid = clt_token_sid(what);
        ok = ok || (owner && !sid.empty() && EqualSid(owner, sid.data()));
    }
    LocalFree(sd);
    return ok;
}

/* The replies that have come whole: "result: " lines with their newline. */
size_t whole_replies(const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        if (text.compare(at, 8, "result: ") == 0)
            n++;
        at = nl + 1;
    }
    return n;
}

/* Opens the pipe, waiting a little when every instance is taken. */
HANDLE open_pipe(const std::wstring &name, DWORD *error)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        *error = GetLastError();
        if (*error != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), kBusyWaitMs))
            break;
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

int ctl_exchange(const clt_agent_paths &paths, const std::string &text, size_t lines, int timeout_ms,
                 std::string *reply, bool *complete, std::string *why)
{
    std::string path = std::string(paths.root) + "\\var\\run\\ipc.sock";
    std::wstring name;
    if (!clt_ipc_pipe_name(path.c_str(), name)) {
        *why = ctl_text("no pipe name for %s", path.c_str());
        return 2;
    }
    DWORD error = 0;
    HANDLE pipe = open_pipe(name, &error);
    if (pipe == INVALID_HANDLE_VALUE) {
        char missing[CLT_PATH_MAX];
        if (clt_agent_missing(&paths, 0, missing, sizeof missing))
            *why = ctl_text("%s is not an agent root: %s is missing", paths.root, missing);
        else
            *why = ctl_text("no agent answers on %s: error %lu", path.c_str(), (unsigned long)error);
        return 2;
    }
    if (!server_trusted(pipe)) {
        *why = ctl_text("the pipe of %s belongs to another user; nothing sent", path.c_str());
        CloseHandle(pipe);
        return 2;
    }
    DWORD wrote = 0;
    if (!WriteFile(pipe, text.data(), (DWORD)text.size(), &wrote, nullptr) || wrote != text.size()) {
        *why = ctl_text("cannot send the request: error %lu", (unsigned long)GetLastError());
        CloseHandle(pipe);
        return 2;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    *complete = false;
    while (reply->size() < CTL_MAX_REPLY && std::chrono::steady_clock::now() < end) {
        if (whole_replies(*reply) >= lines) {
            *complete = true;
            break;
        }
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr))
            break; /* the server closed */
        if (avail == 0) {
            Sleep(kReadPollMs);
            continue;
        }
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0)
            break;
        reply->append(buf, got);
    }
    if (!*complete && whole_replies(*reply) >= lines)
        *complete = true;
    CloseHandle(pipe);
    return 0;
}

bool ctl_locale_utf8(void)
{
    return true; /* the program's code page is UTF-8 (its manifest) */
}

bool ctl_output_closed(void)
{
    return false; /* a closed pipe shows at the next write */
}

const char *ctl_find(const char *text, size_t len, const char *needle, size_t needle_len)
{
    const char *end = text + len;
    const char *at = std::search(text, end, needle, needle + needle_len);
    return at == end && needle_len ? nullptr : at;
}

namespace {

bool handle_identity(HANDLE h, file_identity *out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    out->dev = info.dwVolumeSerialNumber;
    out->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    return true;
}

} // namespace

bool ctl_fd_identity(int fd, file_identity *out)
{
    return handle_identity((HANDLE)_get_osfhandle(fd), out);
}

/* Opened for its attributes only, sharing everything, so that the agent's
 * writes, renames and removals go on while the name is looked at. */
bool ctl_path_identity(const std::string &path, file_identity *out)
{
    HANDLE h = CreateFileW(clt_widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool ok = handle_identity(h, out);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return ok;
}

bool ctl_output_is_terminal(void)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

size_t ctl_output_columns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return (size_t)(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}
