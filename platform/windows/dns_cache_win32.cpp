/*
 * dns_cache_win32.cpp - dns_cache_os.h on Windows: the file's identity is
 * its volume serial number, file index, size, last write time and (for the
 * change time) its attributes' change as the system reports it: the last
 * write time again, as Windows keeps no change time of its own.  The file
 * is opened sharing every access, so a writer may replace it meanwhile,
 * and only a file on disk is read (FILE_TYPE_DISK: no pipe or device).
 * No state.
 */
#include "platform/dns_cache_os.h"

#include "platform/home.h"
#include "platform/win32.h"
#include "platform/windows/win_util.h"

#include <stdlib.h>

#include <vector>

namespace {

constexpr DWORD kReadChunk = 65536;

std::string utf8_of(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

/* The file PATH names, opened with ACCESS (0 to look only). */
HANDLE open_file(const std::string &path, DWORD access)
{
    std::wstring w;
    if (!clt_utf8_to_wide(path.c_str(), w))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool id_of(HANDLE h, dns_file_id *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    uint64_t written = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    id->dev = info.dwVolumeSerialNumber;
    id->ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    id->size = ((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow;
    id->mtime_ns = (int64_t)(written * 100u);
    id->ctime_ns = id->mtime_ns;
    id->regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileType(h) == FILE_TYPE_DISK;
    return true;
}

} // namespace

std::string dns_cache_file_path()
{
    const wchar_t *env = _wgetenv(L"DNSAPI_CACHE_FILE");
    if (env && *env)
        return utf8_of(env);
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return std::string();
    return std::string(home) + "\\..\\var\\cache\\dns_cache.txt";
}

int dns_file_look(const std::string &path, dns_file_id *id)
{
    HANDLE h = open_file(path, 0);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    bool ok = id_of(h, id);
    CloseHandle(h);
    return ok ? 1 : -1;
}

bool dns_file_read(const std::string &path, dns_file_id *id, bool (*take)(void *ctx, const char *data, size_t size),
                   void *ctx)
{
    HANDLE h = open_file(path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = id_of(h, id) && id->regular;
    std::vector<char> buf(kReadChunk);
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), kReadChunk, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0 || !take(ctx, buf.data(), got))
            break;
    }
    CloseHandle(h);
    return ok;
}
