/*
 * etw_os_linux.cpp - etw_os.h on Linux: the live sources eBPF and netlink
 * (etw_sources.h) and "auto", which tries eBPF and falls back to netlink;
 * the callback's module through dladdr and dlopen(RTLD_NOLOAD); the
 * thread's name through pthread_setname_np.  No state.
 */
#include "agent/modules/etw/etw_os.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include "agent/tavbase/tavbase.h"
#include "platform/home.h"

// Turns two differently typed capture sources into the one untyped live_source that a session can
// run and close. live_open picks an opener by name; the opener opens the source, announces the
// outcome, and fills *out and the two statistics strings only on success. From then on *out
// carries the source's only pointer, so its close must be called once run has returned. The module
// functions stand apart: they hand out dlopen references, which etw_module_release gives back.
const char *const k_live_source_names[] = {"auto", "ebpf", "netlink"};
const size_t k_live_source_count = sizeof k_live_source_names / sizeof k_live_source_names[0];

namespace {

void run_ebpf(void *state, const capture_sink &sink) { ebpf_run(static_cast<ebpf_source *>(state), sink); }
void close_ebpf(void *state) { ebpf_close(static_cast<ebpf_source *>(state)); }
void run_netlink(void *state, const capture_sink &sink) { netlink_run(static_cast<netlink_source *>(state), sink); }
void close_netlink(void *state) { netlink_close(static_cast<netlink_source *>(state)); }

// The state pointer loses its type here and the wrappers cast it back unchecked, so a source must
// always be paired with its own run and close.
live_source ebpf_live(ebpf_source *src) { return live_source{src, run_ebpf, close_ebpf}; }
live_source netlink_live(netlink_source *src) { return live_source{src, run_netlink, close_netlink}; }

/* The network namespace the eBPF program watches: 0 for all. */
uint32_t watched_netns(const live_settings &settings)
{
    struct stat st;
    // stat follows the link to the namespace itself, so st_ino is the number that identifies it.
    if (!settings.own_netns || stat("/proc/self/ns/net", &st) != 0)
        return 0;
    // Namespace numbers fit in 32 bits but can exceed the signed range: 4026531840 is above
    // 2147483647 and below 4294967296, so the type must stay unsigned.
    return (uint32_t)st.st_ino;
}

std::string netns_text(const live_settings &settings)
{
    return settings.own_netns ? "the agent's network namespace" : "every network namespace";
}

bool open_ebpf(const live_settings &settings, live_source *out, std::string *stat_source, std::string *stat_detail)
{
    std::string why;
    ebpf_source *src = ebpf_open(watched_netns(settings), settings.owner, why);
    if (!src) {
        TAV_ANNOUNCE(LOG_ERROR, "etw: capture source ebpf cannot run: %s", why.c_str());
        return false;
    }
    TAV_ANNOUNCE(LOG_INFO, "etw: capture source ebpf runs, watching %s with %s", netns_text(settings).c_str(),
                 ebpf_programs(src).c_str());
    *out = ebpf_live(src);
    *stat_source = "ebpf";
    *stat_detail = "configured; " + ebpf_programs(src);
    return true;
}

bool open_netlink(const live_settings &settings, live_source *out, std::string *stat_source,
                  std::string *stat_detail)
{
    std::string why;
    netlink_source *src = netlink_open(settings.poll_ms, why);
    if (!src) {
        TAV_ANNOUNCE(LOG_ERROR, "etw: capture source netlink cannot run: %s", why.c_str());
        return false;
    }
    TAV_ANNOUNCE(LOG_INFO, "etw: capture source netlink runs, polling every %u ms", (unsigned)settings.poll_ms);
    *out = netlink_live(src);
    *stat_source = "netlink";
    *stat_detail = "configured; polling every " + std::to_string(settings.poll_ms) + " ms";
    return true;
}

// netlink is opened only after ebpf_open has returned null, so two sources are never open at once.
// The eBPF reason is kept past its failure because the netlink announcement and *stat_detail both
// quote it.
bool open_auto(const live_settings &settings, live_source *out, std::string *stat_source, std::string *stat_detail)
{
    std::string why_not_ebpf, why_not_netlink;
    if (ebpf_source *src = ebpf_open(watched_netns(settings), settings.owner, why_not_ebpf)) {
        TAV_ANNOUNCE(LOG_INFO, "etw: capture source auto: ebpf runs, watching %s with %s",
                     netns_text(settings).c_str(), ebpf_programs(src).c_str());
        *out = ebpf_live(src);
        *stat_source = "ebpf";
        *stat_detail = "auto: the eBPF program loaded; " + ebpf_programs(src);
        return true;
    }
    netlink_source *src = netlink_open(settings.poll_ms, why_not_netlink);
    if (!src) {
        TAV_ANNOUNCE(LOG_ERROR, "etw: capture source auto: neither ebpf (%s) nor netlink (%s) can run",
                     why_not_ebpf.c_str(), why_not_netlink.c_str());
        return false;
    }
    TAV_ANNOUNCE(LOG_INFO, "etw: capture source auto: netlink runs, polling every %u ms, because ebpf cannot: %s",
                 (unsigned)settings.poll_ms, why_not_ebpf.c_str());
    *out = netlink_live(src);
    *stat_source = "netlink";
    *stat_detail = "auto: polling every " + std::to_string(settings.poll_ms) +
                   " ms, because ebpf cannot run: " + why_not_ebpf;
    return true;
}

} // namespace

bool live_open(const std::string &name, const live_settings &settings, live_source *out,
               std::string *stat_source, std::string *stat_detail)
{
    if (name == "ebpf")
        return open_ebpf(settings, out, stat_source, stat_detail);
    if (name == "netlink")
        return open_netlink(settings, out, stat_source, stat_detail);
    // Takes "auto" and every name not matched above, so a new entry in k_live_source_names needs
    // its own branch or it would run as auto.
    return open_auto(settings, out, stat_source, stat_detail);
}

void *etw_module_of(const void *address, std::string *name)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return nullptr;
    *name = info.dli_fname;
    // RTLD_NOLOAD loads nothing but still counts a reference, which keeps the module mapped until
    // it is released. *name is already set even if this returns null.
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void *etw_loaded_library(const char *name)
{
    char path[4096];
    if (clt_module_path(name, path, sizeof path) != 0)
        return nullptr;
    // If the library was unloaded after its path was found, RTLD_NOLOAD yields null instead of
    // loading it again.
    return dlopen(path, RTLD_NOW | RTLD_NOLOAD);
}

void *etw_module_symbol(void *module, const char *symbol)
{
    // With glibc a null handle is RTLD_DEFAULT, and dlsym would search the global scope instead of
    // failing.
    return module ? dlsym(module, symbol) : nullptr;
}

void etw_module_release(void *module)
{
    if (module)
        dlclose(module);
}

void etw_name_thread(const char *name)
{
    // Linux allows 15 characters and the terminator; a name of 16 is refused, not cut, and the
    // thread keeps its old name.
    pthread_setname_np(pthread_self(), name);
}
