/*
 * win_util.h - small Win32 helpers that the Windows files of the platform
 * layer, the base library, the stand-ins and the host all need: UTF-8 text
 * for the system's wide calls and back, the SIDs of a token, and security
 * attributes private to a user and SYSTEM.  Inline, so that each DLL has
 * its own copy and none has to export it.  Windows build only.
 */
#ifndef CLT_PLATFORM_WINDOWS_WIN_UTIL_H
#define CLT_PLATFORM_WINDOWS_WIN_UTIL_H

#include "platform/win32.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <sddl.h>

#include <string>
#include <vector>

/* UTF-8 to UTF-16; false for null or for text that is not UTF-8. */
inline bool clt_utf8_to_wide(const char *text, std::wstring &out)
{
    if (!text)
        return false;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign((size_t)n, L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n) != n)
        return false;
    out.resize((size_t)n - 1);
    return true;
}

/* The lenient forms, for tests and messages: what is not UTF-8 (UTF-16)
 * converts to replacement characters instead of failing. */
inline std::wstring clt_widen(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w((size_t)(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

inline std::string clt_narrow(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s((size_t)(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

/* One SID of TOKEN (TokenUser or TokenOwner), copied out; empty when the
 * token cannot be read. */
inline std::vector<BYTE> clt_sid_of_token(HANDLE token, TOKEN_INFORMATION_CLASS what)
{
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetTokenInformation(token, what, info.data(), size, &size))
        return {};
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER *>(info.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER *>(info.data())->Owner;
    std::vector<BYTE> copy(GetLengthSid(sid));
    return CopySid((DWORD)copy.size(), copy.data(), sid) ? copy : std::vector<BYTE>{};
}

/* The same of this process's token. */
inline std::vector<BYTE> clt_token_sid(TOKEN_INFORMATION_CLASS what)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::vector<BYTE> sid = clt_sid_of_token(token, what);
    CloseHandle(token);
    return sid;
}

/* Security attributes giving RIGHTS ("GA", "FA") to the SID USER and to
 * SYSTEM ("SY") and nothing taken from the parent ("P"); INHERIT is what
 * passes on to what is made inside ("OICI" for a folder, "" otherwise).
 * Owns its descriptor.  get() is null when it could not be made, so that
 * callers fail rather than make something others may reach. */
class clt_private_security {
public:
    clt_private_security(const std::vector<BYTE> &user, const wchar_t *rights, const wchar_t *inherit)
    {
        LPWSTR sid = nullptr;
        if (user.empty() || !ConvertSidToStringSidW(const_cast<BYTE *>(user.data()), &sid))
            return;
        std::wstring ace = std::wstring(L";") + inherit + L";" + rights + L";;;";
        std::wstring sddl = L"D:P(A" + ace + sid + L")(A" + ace + L"SY)";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                  nullptr))
            descriptor_ = nullptr;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
    }
    ~clt_private_security()
    {
        if (descriptor_)
            LocalFree(descriptor_);
    }
    clt_private_security(const clt_private_security &) = delete;
    clt_private_security &operator=(const clt_private_security &) = delete;

    SECURITY_ATTRIBUTES *get() { return descriptor_ ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

#endif
