/*
 * pipe_name.cpp - see pipe_name.h.  No state.
 */
#include "platform/windows/pipe_name.h"

#include "platform/win32.h"

namespace {

constexpr DWORD kMaxWidePath = 32768;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
const wchar_t *const kPipePrefix = L"\\\\.\\pipe\\clt-net-agent-";

} // namespace

bool clt_ipc_pipe_name(const char *socket_path, std::wstring &out)
{
    if (!socket_path)
        return false;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, socket_path, -1, nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring given((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, socket_path, -1, given.data(), n);
    std::wstring full(kMaxWidePath, L'\0');
    // A relative path is resolved against the process's current directory, so two processes agree
    // on its name only when they share that directory; the file need not exist.
    DWORD len = GetFullPathNameW(given.c_str(), kMaxWidePath, full.data(), nullptr);
    // A path too long for the buffer returns the size needed, hence the upper check.
    if (len == 0 || len >= kMaxWidePath)
        return false;
    full.resize(len);
    uint64_t hash = kFnvOffset;
    for (wchar_t c : full) {
        if (c == L'/')
            c = L'\\';
        else if (c >= L'A' && c <= L'Z')
            c = (wchar_t)(c - L'A' + L'a');
        // Mixes in a whole UTF-16 unit per step, so a bytewise FNV-1a would give another name.
        hash = (hash ^ (uint16_t)c) * kFnvPrime;
    }
    out = kPipePrefix;
    // Highest nibble first, shifts 60 down to 0: sixteen digits, leading zeros kept.
    for (int shift = 60; shift >= 0; shift -= 4)
        out += L"0123456789abcdef"[(hash >> shift) & 0xF];
    return true;
}
