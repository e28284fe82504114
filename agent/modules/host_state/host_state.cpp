/*
 * host_state.cpp - the host-state module zel_host_state.3: the common report
 * header, get_log_ctm_header_util.
 *
 * seq_id counts up from 1 across every successful call; time_text is local
 * time, timestamp milliseconds since the epoch.  host_uuid is the machine id
 * (Linux: /etc/machine-id, else /var/lib/dbus/machine-id; Windows: the
 * registry's MachineGuid), host_ip the IPv4 address of the default route's
 * interface (else the first non-loopback IPv4 address), ip_list every
 * non-loopback IPv4 address, comma-separated.
 * config/host_state.ini [host_state] may override host_ip, host_uuid and
 * ip_list, and fail = 1 makes every call fail; it is looked at at most
 * every 100 ms and re-read when it changed.
 *
 * The texts live in this module's static storage and stay valid until the
 * next call.  The facts come from the system through host_state_os.h
 * (host_state_linux.cpp, host_state_win32.cpp).  Host facts are looked up again at most every
 * HOST_FACTS_REFRESH_MS, so an address change is seen without paying for
 * interface enumeration on every report.  Limits: host_uuid 127 bytes,
 * host_ip 63, ip_list 1023 (addresses that do not fit are left out whole);
 * a longer text is cut at a UTF-8 character boundary, never inside one.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "agent/host/config_keys.h"
#include "agent/modules/host_state/host_state_os.h"
#include "agent/tavbase/tavbase.h"
#include "clt_net/log_ctm_header.h"
#include "platform/dll.h"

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
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static void refresh_facts(void)
{
    uint64_t now = monotonic_ms();
    if (g_facts_known && now - g_facts_at_ms < HOST_FACTS_REFRESH_MS)
        return;
    g_fact_uuid = host_os_machine_id();
    host_os_addresses(&g_fact_ip, &g_fact_list, sizeof g_ip_list - 1);
    g_facts_known = true;
    g_facts_at_ms = now;
}

/* [host_state] KEY by the table of keys. */
static key_reading read_key(ini_file *ini, const char *key)
{
    return key_read(config_key_of("host_state.ini", "host_state", key), ini_file_get(ini, "host_state", key));
}

static void load_overrides(const char *path)
{
    host_overrides o;
    if (ini_file *ini = ini_file_load(path)) {
        o.fail = read_key(ini, "fail").number == 1;
        key_reading r = read_key(ini, "host_uuid");
        o.has_uuid = r.taken, o.uuid = r.text;
        r = read_key(ini, "host_ip");
        o.has_ip = r.taken, o.ip = r.text;
        r = read_key(ini, "ip_list");
        o.has_list = r.taken, o.list = r.text;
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

extern "C" CLT_DLL_EXPORT int get_log_ctm_header_util(log_ctm_header *h)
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

    host_os_now(&h->timestamp, h->time_text, sizeof h->time_text);
    h->host_uuid = g_uuid;
    h->host_ip = g_ip;
    h->ip_list = g_ip_list;
    h->seq_id = g_seq_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return 0;
}
