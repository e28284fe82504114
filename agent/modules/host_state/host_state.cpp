/*
 * host_state.cpp - the host-state module zel_host_state.3: the common report
 * header, get_log_ctm_header_util.
 *
 * seq_id counts up from 1 across every successful call; time_text is local
 * time, timestamp milliseconds since the epoch.  host_uuid is the machine id
 * (/etc/machine-id, else /var/lib/dbus/machine-id), host_ip the IPv4 address
 * of the default route's interface (else the first non-loopback IPv4
 * address), ip_list every non-loopback IPv4 address, comma-separated.
 * config/host_state.ini [host_state] may override host_ip, host_uuid and
 * ip_list, and fail = 1 makes every call fail; it is looked at at most
 * every 100 ms and re-read when it changed.
 *
 * The texts live in this module's static storage and stay valid until the
 * next call.  Host facts are looked up again at most every
 * HOST_FACTS_REFRESH_MS, so an address change is seen without paying for
 * interface enumeration on every report.  Limits: host_uuid 127 bytes,
 * host_ip 63, ip_list 1023 (addresses that do not fit are left out whole);
 * a longer text is cut at a UTF-8 character boundary, never inside one.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "agent/tavbase/tavbase.h"
#include "clt_net/log_ctm_header.h"

#define HOST_STATE_INI "@/../config/host_state.ini"
static const uint64_t HOST_FACTS_REFRESH_MS = 30000;

/* Guards everything below: callers may come from several threads. */
static std::mutex g_host_lock;
static std::atomic<uint64_t> g_seq_id{0};

/* The texts handed out; rewritten only under g_host_lock by the next call. */
static char g_uuid[128];
static char g_ip[64];
static char g_ip_list[1024];

/* Host facts as last looked up, and when. */
static std::string g_fact_uuid, g_fact_ip, g_fact_list;
static bool g_facts_known;
static uint64_t g_facts_at_ms;

/* The ini as last read, and the identity of the file it came from. */
struct host_overrides {
    bool fail = false;
    bool has_uuid = false, has_ip = false, has_list = false;
    std::string uuid, ip, list;
};
static host_overrides g_overrides;
static tav_file_stamp g_ini_stamp;

static uint64_t monotonic_ms(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static std::string read_first_line(const char *path)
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
static std::string default_route_interface(void)
{
    FILE *f = fopen("/proc/net/route", "re");
    if (!f)
        return "";
    char line[512];
    std::string found;
    if (fgets(line, sizeof line, f)) { /* header */
        while (fgets(line, sizeof line, f)) {
            char iface[IFNAMSIZ + 1];
            unsigned long dest, gateway, flags;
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

static void look_up_addresses(std::string *ip, std::string *list)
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
            if (route_ip.empty() && a->ifa_name && route_if == a->ifa_name)
                route_ip = text;
            if (list->size() + 1 + strlen(text) < sizeof g_ip_list)
                *list += (list->empty() ? "" : ",") + std::string(text);
        }
        freeifaddrs(all);
    }
    *ip = route_ip.empty() ? first_ip : route_ip;
}

static void refresh_facts(void)
{
    uint64_t now = monotonic_ms();
    if (g_facts_known && now - g_facts_at_ms < HOST_FACTS_REFRESH_MS)
        return;
    g_fact_uuid = read_first_line("/etc/machine-id");
    if (g_fact_uuid.empty())
        g_fact_uuid = read_first_line("/var/lib/dbus/machine-id");
    look_up_addresses(&g_fact_ip, &g_fact_list);
    g_facts_known = true;
    g_facts_at_ms = now;
}

static void load_overrides(const char *path)
{
    host_overrides o;
    if (ini_file *ini = ini_file_load(path)) {
        const char *v;
        if ((v = ini_file_get(ini, "host_state", "fail")))
            o.fail = strtol(v, nullptr, 10) == 1;
        if ((v = ini_file_get(ini, "host_state", "host_uuid")))
            o.has_uuid = true, o.uuid = v;
        if ((v = ini_file_get(ini, "host_state", "host_ip")))
            o.has_ip = true, o.ip = v;
        if ((v = ini_file_get(ini, "host_state", "ip_list")))
            o.has_list = true, o.list = v;
        ini_file_free(ini);
    }
    g_overrides = o;
}

/* Re-reads the ini when it (or "@") changed.  It is looked at at most every
 * SETTINGS_LOOK_MS: a look is a stat, which would cost about a third of a
 * report if every report made it. */
static const uint32_t SETTINGS_LOOK_MS = 100;
static void refresh_overrides(void)
{
    char path[512];
    if (dirutils_path_transform(HOST_STATE_INI, path, sizeof path) != 0)
        path[0] = '\0';
    if (!tav_file_changed_every(&g_ini_stamp, path, SETTINGS_LOOK_MS))
        return;
    if (g_ini_stamp.exists)
        load_overrides(path);
    else
        g_overrides = host_overrides{};
}

/* Copies SRC into the field, cut where it does not fit at a character
 * boundary: a report must never carry half a UTF-8 character. */
static void copy_text(char *dst, size_t size, const std::string &src)
{
    size_t n = tav_utf8_cut(src.data(), strnlen(src.c_str(), src.size()), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

extern "C" __attribute__((visibility("default"))) int get_log_ctm_header_util(log_ctm_header *h)
{
    if (!h)
        return -1;
    std::lock_guard<std::mutex> lock(g_host_lock);
    refresh_overrides();
    if (g_overrides.fail)
        return -1;
    refresh_facts();
    const host_overrides &o = g_overrides;
    copy_text(g_uuid, sizeof g_uuid, o.has_uuid ? o.uuid : g_fact_uuid);
    copy_text(g_ip, sizeof g_ip, o.has_ip ? o.ip : g_fact_ip);
    copy_text(g_ip_list, sizeof g_ip_list, o.has_list ? o.list : g_fact_list);

    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t secs = now.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    strftime(h->time_text, sizeof h->time_text, "%Y-%m-%d %H:%M:%S", &local);
    h->timestamp = (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
    h->host_uuid = g_uuid;
    h->host_ip = g_ip;
    h->ip_list = g_ip_list;
    h->seq_id = g_seq_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return 0;
}
