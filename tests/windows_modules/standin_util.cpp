/*
 * standin_util.cpp - see standin_util.h.
 */
#include "tests/windows_modules/standin_util.h"

std::string utf8(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // n includes the terminating NUL: "ab" gives 3, cut to 2 below. A failed conversion yields an
    // empty string.
    std::string s((size_t)(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}
