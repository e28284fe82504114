/*
 * cap_proc_win32.cpp - cap_proc.h on Windows: what the process-capture
 * stand-in reads of a process and of its executable the Windows way.
 *
 *   parent, name  a Toolhelp snapshot of the processes (th32ParentProcessID,
 *                 szExeFile cut to COMM_SIZE - 1 bytes as the comm name);
 *                 a parent that started after the process is not its
 *                 parent but a later process that took the dead parent's
 *                 pid, so the chain ends there (ppid 0);
 *   start         the creation time (GetProcessTimes) in 10 ms units since
 *                 1601: fixed for the life of a process, later for a later
 *                 one, and below 2^42 until the 28th century, so that the
 *                 guid start << 22 | pid keeps every bit;
 *   path          QueryFullProcessImageNameW;
 *   cmd_line      the command line as the process was given it: through
 *                 ProcessCommandLineInformation (Windows 8.1 and later),
 *                 else from the process's own parameter block (read with
 *                 ReadProcessMemory);
 *   user          the token's user.  cap_cache keeps users by a 32-bit
 *                 uid, so each user SID seen gets the next number of this
 *                 file's SID table (uid_of_sid), and user_name_of names it
 *                 with LookupAccountSidW (the account name, without its
 *                 domain, as a Linux user name has none);
 *   md5           of the image file through BCrypt, the file being the one
 *                 whose identity (volume serial number, file index, size,
 *                 last write time) was read with the image.
 * A process that cannot be opened for querying (another user's, a
 * protected one) gives what the snapshot knows, start 0 and no image.  A
 * pid at or above PID_LIMIT (2^22) is not answered; Windows gives such
 * pids only on hosts with millions of processes and threads.
 *
 * State: the SID table, guarded by its own lock (the worker and nothing
 * else calls here on Windows, which has no feed thread, but the table is
 * cheap to guard).  Everything else reads the system afresh.
 */
#include "agent/modules/cap_process/cap_proc.h"

#include "platform/win32.h"
#include "platform/windows/win_util.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <bcrypt.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

/* ---- limits ------------------------------------------------------------ */

constexpr size_t MD5_READ_CHUNK = 65536;
constexpr DWORD kMaxWidePath = 32768;            /* UTF-16 units of a path asked for */
constexpr size_t kMaxCommandLineBytes = 65536;   /* UNICODE_STRING's limit: 32767 units */
constexpr size_t kUserTableMax = 4096;           /* distinct users numbered */
constexpr size_t kAccountNameUnits = 256;        /* LookupAccountSidW's name and domain */
constexpr uint64_t kStartUnits100ns = 100000;    /* 10 ms */
constexpr ULONG kProcessCommandLineInformation = 60;

typedef NTSTATUS(NTAPI *query_process_fn)(HANDLE, ULONG, PVOID, ULONG, PULONG);

/* ---- texts ------------------------------------------------------------- */

std::string utf8_of(const wchar_t *w, size_t units)
{
    if (units == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w, (int)units, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, (int)units, s.data(), n, nullptr, nullptr);
    return s;
}

/* ---- processes --------------------------------------------------------- */

/* A handle that closes itself. */
struct owned_handle {
    HANDLE h = nullptr;
    owned_handle() = default;
    explicit owned_handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~owned_handle()
    {
        if (h)
            CloseHandle(h);
    }
    owned_handle(const owned_handle &) = delete;
    owned_handle &operator=(const owned_handle &) = delete;
    explicit operator bool() const { return h != nullptr; }
};

/* The process, for reading its times, image and memory when allowed, else
 * for its times and image only; null when it cannot be opened at all. */
HANDLE open_process(uint32_t pid, bool *full)
{
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    *full = h != nullptr;
    if (!h)
        h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    return h;
}

bool still_running(HANDLE process)
{
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

/* The creation time in 10 ms units since 1601, or 0 when unknown. */
uint64_t start_of(HANDLE process)
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user))
        return 0;
    uint64_t t = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
    return t / kStartUnits100ns;
}

/* What the snapshot says of PID: its parent and its file name. */
bool snapshot_entry(uint32_t pid, uint32_t &ppid, std::string &name)
{
    owned_handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap)
        return false;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap.h, &entry); ok; ok = Process32NextW(snap.h, &entry)) {
        if (entry.th32ProcessID != pid)
            continue;
        ppid = entry.th32ParentProcessID;
        name = utf8_of(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
        return true;
    }
    return false;
}

/* The start time of a running PID; 0 when it runs but cannot be asked,
 * false when it does not run. */
bool running_start(uint32_t pid, uint64_t &start)
{
    bool full = false;
    owned_handle p(open_process(pid, &full));
    if (!p) {
        start = 0;
        return GetLastError() == ERROR_ACCESS_DENIED; /* it runs, as someone else */
    }
    if (!still_running(p.h))
        return false;
    start = start_of(p.h);
    return true;
}

std::string image_path(HANDLE process)
{
    std::wstring path(kMaxWidePath, L'\0');
    DWORD n = kMaxWidePath;
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &n))
        return std::string();
    std::string utf8 = utf8_of(path.data(), n);
    return utf8.size() < PROC_PATH_SIZE ? utf8 : std::string();
}

/* The command line through the system's own query (Windows 8.1 and
 * later): a UNICODE_STRING followed by its text. */
bool command_line_by_query(HANDLE process, std::string &out)
{
    static const query_process_fn query = reinterpret_cast<query_process_fn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (!query)
        return false;
    std::vector<unsigned char> buf(sizeof(UNICODE_STRING) + kMaxCommandLineBytes);
    ULONG got = 0;
    if (query(process, kProcessCommandLineInformation, buf.data(), (ULONG)buf.size(), &got) != 0)
        return false;
    const UNICODE_STRING *s = reinterpret_cast<const UNICODE_STRING *>(buf.data());
    out = utf8_of(s->Buffer, s->Length / sizeof(wchar_t));
    return true;
}

/* The command line from the process's parameter block, for systems that
 * do not answer the query: its address in the process environment block,
 * then the text. */
bool command_line_from_memory(HANDLE process, std::string &out)
{
    PROCESS_BASIC_INFORMATION basic;
    ULONG got = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got) != 0 ||
        !basic.PebBaseAddress)
        return false;
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS params;
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) || !peb.ProcessParameters ||
        !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &read))
        return false;
    size_t units = params.CommandLine.Length / sizeof(wchar_t);
    std::vector<wchar_t> text(units + 1, L'\0');
    if (units > 0 && !ReadProcessMemory(process, params.CommandLine.Buffer, text.data(),
                                        units * sizeof(wchar_t), &read))
        return false;
    out = utf8_of(text.data(), units);
    return true;
}

std::string command_line(HANDLE process, bool full)
{
    std::string text;
    if (!command_line_by_query(process, text) && !(full && command_line_from_memory(process, text)))
        return std::string();
    text.resize(utf8_fit(text.data(), text.size(), PROC_CMD_LINE_SIZE));
    return text;
}

/* ---- users ------------------------------------------------------------- */

std::mutex g_users_lock;
std::vector<std::vector<BYTE>> g_user_sids; /* uid i is g_user_sids[i] */

/* The number of SID in this file's table, added when new; false when the
 * table is full. */
bool uid_of_sid(PSID sid, uint32_t &uid)
{
    std::lock_guard<std::mutex> lock(g_users_lock);
    for (size_t i = 0; i < g_user_sids.size(); i++)
        if (EqualSid(sid, g_user_sids[i].data())) {
            uid = (uint32_t)i;
            return true;
        }
    if (g_user_sids.size() >= kUserTableMax)
        return false;
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid((DWORD)copy.size(), copy.data(), sid))
        return false;
    g_user_sids.push_back(std::move(copy));
    uid = (uint32_t)(g_user_sids.size() - 1);
    return true;
}

bool user_of(HANDLE process, uint32_t &uid)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    owned_handle owned(token);
    std::vector<BYTE> sid = clt_sid_of_token(token, TokenUser);
    return !sid.empty() && uid_of_sid(sid.data(), uid);
}

/* ---- files ------------------------------------------------------------- */

bool identity_of_file(HANDLE file, exe_identity &out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    uint64_t written = ((uint64_t)info.ftLastWriteTime.dwHighDateTime << 32) | info.ftLastWriteTime.dwLowDateTime;
    out.dev = info.dwVolumeSerialNumber;
    out.ino = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    out.size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    out.mtime_sec = (int64_t)(written / 10000000u);
    out.mtime_nsec = (uint32_t)(written % 10000000u) * 100u;
    return true;
}

HANDLE open_for_reading(const std::string &path)
{
    std::wstring w;
    if (!clt_utf8_to_wide(path.c_str(), w))
        return nullptr;
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool md5_of_file(HANDLE file, char out[PROC_MD5_SIZE], const std::atomic<bool> *stop)
{
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0)
        return false;
    bool ok = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::vector<unsigned char> buf(MD5_READ_CHUNK);
    while (ok) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        DWORD got = 0;
        if (!ReadFile(file, buf.data(), (DWORD)buf.size(), &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        ok = BCryptHashData(hash, buf.data(), got, 0) == 0;
    }
    unsigned char digest[16];
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok)
        return false;
    for (unsigned i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return true;
}

} // namespace

bool proc_read_stat(uint32_t pid, proc_stat &out)
{
    if (pid == 0 || pid >= PID_LIMIT)
        return false;
    uint32_t ppid = 0;
    std::string name;
    uint64_t start = 0;
    if (!snapshot_entry(pid, ppid, name) || !running_start(pid, start))
        return false;
    uint64_t parent_start = 0;
    if (ppid != 0 && (!running_start(ppid, parent_start) || (start != 0 && parent_start > start)))
        ppid = 0; /* gone, or a later process with the dead parent's pid */
    out.ppid = ppid;
    out.start = start;
    copy_cut(out.comm, sizeof out.comm, name.data(), name.size());
    return true;
}

std::string proc_read_path(uint32_t pid)
{
    bool full = false;
    owned_handle p(open_process(pid, &full));
    return p ? image_path(p.h) : std::string();
}

std::string proc_read_cmd_line(uint32_t pid)
{
    bool full = false;
    owned_handle p(open_process(pid, &full));
    return p ? command_line(p.h, full) : std::string();
}

void proc_read_image(uint32_t pid, proc_image &out)
{
    out = proc_image{};
    bool full = false;
    owned_handle p(open_process(pid, &full));
    if (!p)
        return;
    out.path = image_path(p.h);
    out.cmd_line = command_line(p.h, full);
    out.uid_known = user_of(p.h, out.uid);
    if (!out.path.empty()) {
        owned_handle file(open_for_reading(out.path));
        out.exe_known = file && identity_of_file(file.h, out.exe);
    }
}

/* Windows has no name for "the file this process runs" but its path, so
 * both ways read the path; the identity check says whether it is still
 * the same file. */
bool md5_of_exe(uint32_t, const std::string &path, const exe_identity *want, char out[PROC_MD5_SIZE],
                const std::atomic<bool> *stop)
{
    if (path.empty())
        return false;
    owned_handle file(open_for_reading(path));
    if (!file)
        return false;
    exe_identity id;
    if (want && (!identity_of_file(file.h, id) || id.ino != want->ino || id.size != want->size ||
                 id.mtime_sec != want->mtime_sec || id.mtime_nsec != want->mtime_nsec))
        return false;
    return md5_of_file(file.h, out, stop);
}

void user_name_of(uint32_t uid, char out[PROC_USER_SIZE])
{
    std::vector<BYTE> sid;
    {
        std::lock_guard<std::mutex> lock(g_users_lock);
        if (uid < g_user_sids.size())
            sid = g_user_sids[uid];
    }
    wchar_t name[kAccountNameUnits], domain[kAccountNameUnits];
    DWORD name_units = kAccountNameUnits, domain_units = kAccountNameUnits;
    SID_NAME_USE use;
    if (!sid.empty() && LookupAccountSidW(nullptr, sid.data(), name, &name_units, domain, &domain_units, &use)) {
        std::string utf8 = utf8_of(name, wcsnlen(name, kAccountNameUnits));
        copy_cut(out, PROC_USER_SIZE, utf8.data(), utf8.size());
        return;
    }
    snprintf(out, PROC_USER_SIZE, "%u", (unsigned)uid);
}

/* No feed gives times since boot on Windows. */
uint64_t boot_ns_to_ticks(uint64_t ns)
{
    return ns / 10000000u;
}

uint64_t proc_coarse_clock_ms()
{
    return (uint64_t)GetTickCount64();
}
