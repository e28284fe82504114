/*
 * ipc_handler.cpp - libipc_handler: the registry of the plug-ins' IPC
 * handler sets, by name.
 *
 * A set is owned by the shared object that registered it, found from the
 * caller's return address (ipc_handler_os.h: dladdr on Linux, the module
 * handle on Windows); unreg_ipc_handler removes the sets of the calling
 * shared object only.  The server (libtavipc) runs a set through
 * ipc_registry_acquire/release, which count the set's running handlers;
 * removal waits for that count to reach zero, so once unreg_ipc_handler
 * returns the module may unload the code the set points into.
 */
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ipc/ipc_handler_os.h"
#include "agent/ipc/ipc_registry.h"

struct ipc_registry_entry {
    std::string name;
    ipc_handler_set set;
    const void *owner;  /* base address of the registering shared object */
    int running = 0;    /* handlers of this set running now */
    bool removing = false;
    bool orphaned = false; /* removed from inside its own handler: the last
                              release frees it, no unreg waits for it */
};

/* The registry, shared by every thread of the process; g_registry_lock
 * guards the list and every entry's running/removing fields. */
static std::mutex g_registry_lock;
static std::condition_variable g_registry_idle;
static std::vector<ipc_registry_entry *> g_registry;

/* Entries this thread holds right now (a handler that unregisters its own
 * module from inside a request must not wait for itself); made when the
 * first is taken and freed with the last, so the thread_local itself is a
 * plain pointer: one with a destructor corrupts the heap at thread end in
 * a MinGW DLL (cl_ev_loop_slot.h). */
static thread_local std::vector<ipc_registry_entry *> *t_held;

extern "C" __attribute__((noinline)) int reg_ipc_handler(const char *name,
                                                          const ipc_handler_set *set)
{
    if (!name || !*name || !set)
        return -1;
    const void *owner = ipc_owner_of(__builtin_return_address(0));
    std::lock_guard<std::mutex> lock(g_registry_lock);
    for (ipc_registry_entry *e : g_registry)
        if (e->name == name)
            return -2; /* taken, also while its old owner is removing it */
    auto *e = new ipc_registry_entry;
    e->name = name;
    e->set = *set;
    e->owner = owner;
    g_registry.push_back(e);
    return 0;
}

static int held_by_this_thread(const ipc_registry_entry *e)
{
    return t_held ? (int)std::count(t_held->begin(), t_held->end(), e) : 0;
}

extern "C" __attribute__((noinline)) int unreg_ipc_handler(void)
{
    const void *owner = ipc_owner_of(__builtin_return_address(0));
    std::unique_lock<std::mutex> lock(g_registry_lock);
    std::vector<ipc_registry_entry *> mine;
    for (ipc_registry_entry *e : g_registry)
        if (e->owner == owner && !e->removing) {
            e->removing = true; /* no new request reaches it from now on */
            mine.push_back(e);
        }
    for (ipc_registry_entry *e : mine) {
        int own = held_by_this_thread(e);
        g_registry_idle.wait(lock, [e, own] { return e->running <= own; });
        /* A set whose handler is this very thread stays listed until that
         * handler's release frees it. */
        if (e->running == 0) {
            g_registry.erase(std::find(g_registry.begin(), g_registry.end(), e));
            delete e;
        } else {
            e->orphaned = true;
        }
    }
    return 0;
}

extern "C" ipc_registry_entry *ipc_registry_acquire(const char *name, ipc_handler_set *set)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_registry_lock);
    for (ipc_registry_entry *e : g_registry) {
        if (e->name != name || e->removing)
            continue;
        e->running++;
        if (set)
            *set = e->set;
        if (!t_held)
            t_held = new std::vector<ipc_registry_entry *>;
        t_held->push_back(e);
        return e;
    }
    return nullptr;
}

extern "C" void ipc_registry_release(ipc_registry_entry *entry)
{
    if (!entry)
        return;
    std::lock_guard<std::mutex> lock(g_registry_lock);
    if (t_held) {
        auto it = std::find(t_held->begin(), t_held->end(), entry);
        if (it != t_held->end())
            t_held->erase(it);
        if (t_held->empty()) {
            delete t_held;
            t_held = nullptr;
        }
    }
    entry->running--;
    if (entry->running == 0 && entry->orphaned) {
        g_registry.erase(std::find(g_registry.begin(), g_registry.end(), entry));
        delete entry;
        return;
    }
    /* A waiting unreg_ipc_handler frees the entry itself once it wakes. */
    g_registry_idle.notify_all();
}
