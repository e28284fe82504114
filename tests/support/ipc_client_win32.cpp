/*
 * ipc_client_win32.cpp - ipc_ask over the installation's named pipe
 * (platform/windows/pipe_name.h), the client identified but never
 * impersonated by the server.
 */
#include "tests/support/ipc_client.h"

#include "platform/win32.h"
#include "platform/windows/pipe_name.h"

#include <chrono>

// Polls with PeekNamedPipe instead of reading straight away: ReadFile on this synchronous handle
// would block while the pipe is empty, and the loop could not keep its time bound.
std::string ipc_ask(const std::string &socket_path, const std::string &request)
{
    std::wstring name;
    if (!clt_ipc_pipe_name(socket_path.c_str(), name))
        return "";
    // SECURITY_SQOS_PRESENT makes the identification flag count; without it the flag is ignored
    // and the server would get the default impersonation level.
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return "";
    std::string line = request + "\n";
    DWORD wrote = 0;
    if (!WriteFile(pipe, line.data(), (DWORD)line.size(), &wrote, nullptr) || wrote != line.size()) {
        CloseHandle(pipe);
        return "";
    }
    std::string reply;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        size_t at = reply.find("result: ");
        if (at != std::string::npos && reply.find('\n', at) != std::string::npos)
            break;
        DWORD avail = 0;
        // Fails once the server's end is gone; what was read before that is still returned.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail == 0) {
            // A short pause keeps the wait for data from spinning.
            Sleep(10);
            continue;
        }
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0)
            break;
        reply.append(buf, got);
    }
    CloseHandle(pipe);
    return reply;
}
