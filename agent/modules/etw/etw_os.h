/*
 * etw_os.h - what the ETW capture stand-in asks of the system: its live
 * sources, the module a callback lives in, and a name for its thread.
 * etw_os_linux.cpp (the eBPF and netlink sources, dladdr) and
 * etw_os_win32.cpp (no live source, the module handle).
 */
#ifndef CLT_AGENT_ETW_OS_H
#define CLT_AGENT_ETW_OS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "agent/modules/etw/etw_sources.h"

/* ---- live sources ------------------------------------------------------ */

/* What a live source takes from config/etw.ini. */
struct live_settings {
    uint32_t poll_ms;
    bool own_netns;
    accept_owner owner;
};

/* A live source opened for one session; etw.cpp runs it on the capture
 * thread and closes it when the session ends. */
struct live_source {
    void *state = nullptr;
    void (*run)(void *state, const capture_sink &sink) = nullptr;
    void (*close)(void *state) = nullptr;
};

/* The live sources of this system by the names config/etw.ini gives them,
 * in the order a person is told them (Linux: auto, ebpf, netlink;
 * Windows: none). */
extern const char *const k_live_source_names[];
extern const size_t k_live_source_count;

/* Opens the live source NAME (one of those) and says which runs and why,
 * in the log and on standard error: true with *out ready and what the
 * statistics show of it in *stat_source and *stat_detail; false, the
 * reason said, when it cannot run. */
bool live_open(const std::string &name, const live_settings &settings, live_source *out,
               std::string *stat_source, std::string *stat_detail);

/* ---- modules and threads ----------------------------------------------- */

/* The loaded module that holds ADDRESS, without loading anything: a
 * reference to it (given back with etw_module_release) and its file's path
 * in *name; null when it cannot be told. */
void *etw_module_of(const void *address, std::string *name);
void *etw_module_symbol(void *module, const char *symbol);
/* The library NAME ("DNSAPI.dll") if this process has it loaded already,
 * without loading it: a reference, given back with etw_module_release; or
 * null. */
void *etw_loaded_library(const char *name);
void etw_module_release(void *module);

/* Names the calling thread, so that what it costs can be told from the
 * rest of the agent; best effort. */
void etw_name_thread(const char *name);

#endif
