/*
 * host_state_win32.cpp - host_state_os.h on Windows: the machine id is the
 * registry's MachineGuid (HKLM\SOFTWARE\Microsoft\Cryptography, the 64-bit
 * view), the addresses come from GetAdaptersAddresses and the default
 * route's interface from the routing table (GetIpForwardTable, sorted:
 * the first route to 0.0.0.0/0, as /proc/net/route's first one on Linux;
 * GetBestInterface would do, but Wine answers it with interface 0), the
 * time from GetSystemTimeAsFileTime.  No state.
 */
#include "agent/modules/host_state/host_state_os.h"

#include "platform/win32.h"

/* After windows.h, which platform/win32.h brings in its order. */
#include <iphlpapi.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

namespace {

/* The first guess at the size of GetAdaptersAddresses' and
 * GetIpForwardTable's answers; they say when they need more, and are asked
 * at most this many times. */
constexpr ULONG kAdapterBufferBytes = 16 * 1024;
constexpr int kAdapterTries = 4;
/* 100 ns intervals between 1601-01-01 and 1970-01-01. */
constexpr uint64_t kEpochOffset100ns = 116444736000000000ull;

std::string utf8_of(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return "";
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

/* Every adapter with its addresses, or an empty buffer. */
std::vector<unsigned char> adapters(void)
{
    std::vector<unsigned char> buf(kAdapterBufferBytes);
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int i = 0; i < kAdapterTries; i++) {
        ULONG size = (ULONG)buf.size();
        ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()), &size);
        if (rc == ERROR_SUCCESS)
            return buf;
        if (rc != ERROR_BUFFER_OVERFLOW)
            break;
        buf.resize(size);
    }
    return {};
}

/* The interface index of the first default route; false without one. */
bool default_route_interface(DWORD *index)
{
    std::vector<unsigned char> buf(kAdapterBufferBytes);
    for (int i = 0; i < kAdapterTries; i++) {
        ULONG size = (ULONG)buf.size();
        DWORD rc = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE *>(buf.data()), &size, TRUE);
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            buf.resize(size);
            continue;
        }
        if (rc != NO_ERROR)
            return false;
        const MIB_IPFORWARDTABLE *t = reinterpret_cast<const MIB_IPFORWARDTABLE *>(buf.data());
        for (DWORD r = 0; r < t->dwNumEntries; r++)
            if (t->table[r].dwForwardDest == 0 && t->table[r].dwForwardMask == 0) {
                *index = t->table[r].dwForwardIfIndex;
                return true;
            }
        return false;
    }
    return false;
}

} // namespace

std::string host_os_machine_id(void)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return "";
    /* RegGetValueW terminates what it reads, which RegQueryValueExW does not
     * promise. */
    wchar_t value[128];
    DWORD size = sizeof value;
    LSTATUS rc = RegGetValueW(key, nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? utf8_of(value) : "";
}

void host_os_addresses(std::string *ip, std::string *list, size_t list_max)
{
    DWORD route_if = 0;
    bool have_route = default_route_interface(&route_if);
    std::string route_ip, first_ip;
    list->clear();
    std::vector<unsigned char> buf = adapters();
    const IP_ADAPTER_ADDRESSES *a =
        buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buf.data());
    for (; a; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR *sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            in_addr addr = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr;
            char text[INET_ADDRSTRLEN];
            if (!inet_ntop(AF_INET, &addr, text, sizeof text) || (ntohl(addr.s_addr) >> 24) == 127)
                continue;
            if (first_ip.empty())
                first_ip = text;
            if (route_ip.empty() && have_route && a->IfIndex == route_if)
                route_ip = text;
            if (list->size() + 1 + strlen(text) <= list_max)
                *list += (list->empty() ? "" : ",") + std::string(text);
        }
    }
    *ip = route_ip.empty() ? first_ip : route_ip;
}

void host_os_now(uint64_t *epoch_ms, char *text, size_t size)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    uint64_t ms = (t - kEpochOffset100ns) / 10000u;
    *epoch_ms = ms;
    time_t secs = (time_t)(ms / 1000u);
    struct tm local;
    if (localtime_s(&local, &secs) != 0)
        memset(&local, 0, sizeof local);
    strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
}
