/*
 * host_state_linux.cpp - host_state_os.h on Linux: the machine id from
 * /etc/machine-id (else /var/lib/dbus/machine-id), the default route from
 * /proc/net/route, the addresses from getifaddrs, the time from
 * CLOCK_REALTIME.  No state.
 */
#include "agent/modules/host_state/host_state_os.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Gives "" alike for a file that is missing, cannot be read or is blank, so a caller needs one
// test to fall back; a line over 255 bytes is cut.
std::string read_first_line(const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return "";
    char buf[256] = "";
    if (!fgets(buf, sizeof buf, f))
        buf[0] = '\0';
    fclose(f);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

/* The interface of the first default route that is up, or "". */
std::string default_route_interface(void)
{
    FILE *f = fopen("/proc/net/route", "re");
    if (!f)
        return "";
    char line[512];
    std::string found;
    if (fgets(line, sizeof line, f)) { /* header */
        while (fgets(line, sizeof line, f)) {
            // 16 characters for %16s plus the terminator; the two sizes must change together.
            char iface[IFNAMSIZ + 1];
            unsigned long dest, gateway, flags;
            // The fields are hexadecimal, and a line that does not yield all four is passed over.
            if (sscanf(line, "%16s %lx %lx %lx", iface, &dest, &gateway, &flags) != 4)
                continue;
            if (dest == 0 && (flags & 0x1 /* up */)) {
                found = iface;
                break;
            }
        }
    }
    fclose(f);
    return found;
}

} // namespace

std::string host_os_machine_id(void)
{
    std::string id = read_first_line("/etc/machine-id");
    return id.empty() ? read_first_line("/var/lib/dbus/machine-id") : id;
}

void host_os_addresses(std::string *ip, std::string *list, size_t list_max)
{
    std::string route_if = default_route_interface(), route_ip, first_ip;
    list->clear();
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) == 0) {
        for (ifaddrs *a = all; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK))
                continue;
            char text[INET_ADDRSTRLEN];
            in_addr addr = ((sockaddr_in *)a->ifa_addr)->sin_addr;
            if (!inet_ntop(AF_INET, &addr, text, sizeof text))
                continue;
            if ((ntohl(addr.s_addr) >> 24) == 127)
                continue;
            if (first_ip.empty())
                first_ip = text;
            // The interface's first usable address wins. Without a default route route_if is "",
            // which matches no interface, and first_ip is the answer.
            if (route_ip.empty() && a->ifa_name && route_if == a->ifa_name)
                route_ip = text;
            if (list->size() + 1 + strlen(text) <= list_max)
                *list += (list->empty() ? "" : ",") + std::string(text);
        }
        freeifaddrs(all);
    }
    *ip = route_ip.empty() ? first_ip : route_ip;
}

void host_os_now(uint64_t *epoch_ms, char *text, size_t size)
{
    // One reading serves both results, so they cannot straddle a second.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t secs = now.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    // Takes 19 characters and the terminator, so size must be at least 20.
    strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
    *epoch_ms = (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}
