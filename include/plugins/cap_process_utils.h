/*
 * cap_process_utils.h - binding to the process-capture module.
 *
 * Every source file that includes this header gets a binding set of its own
 * (one module handle, one cached address per function), so the start-up,
 * listening, connection and router areas bind the module independently.  A
 * call uses the cached address; otherwise it opens the module when the set
 * has no handle, looks the function up and caches the answer.  A missing
 * function closes and forgets the set's handle, and the addresses found
 * through it, so the next call starts over.  Used on the worker thread only.
 */
#ifndef CLT_PLUGINS_CAP_PROCESS_UTILS_H
#define CLT_PLUGINS_CAP_PROCESS_UTILS_H

#include "agent/tavbase/tavbase.h"
#include "clt_net/proc_info.h"
#include "platform/win32.h"

#define CAP_PROCESS_MODULE "zel_cap_process.4.dll"

namespace {

enum cap_fn { CAP_INIT, CAP_FREE, CAP_QUERY, CAP_POP, CAP_PICK, CAP_TAG, CAP_FN_COUNT };

struct cap_process_binding {
    void *module;
    void *fn[CAP_FN_COUNT];
};

/* This source file's binding set. */
[[maybe_unused]] cap_process_binding g_cap_process;

[[maybe_unused]] void *cap_process_bind(cap_fn which, const char *symbol)
{
    if (g_cap_process.fn[which])
        return g_cap_process.fn[which];
    /* The tagging call names the failure in full; the others keep it short. */
    const bool verbose = which == CAP_TAG;
    if (!g_cap_process.module) {
        g_cap_process.module = dll_open(CAP_PROCESS_MODULE);
        if (!g_cap_process.module) {
            if (verbose)
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                             "load cap process module failed, errno: %d\n", (int)GetLastError());
            else
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "load cap process module failed");
            return nullptr;
        }
    }
    g_cap_process.fn[which] = dll_get_addr(g_cap_process.module, symbol);
    if (!g_cap_process.fn[which]) {
        if (verbose)
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                         "load cap process symbol: %s failed, errno: %d\n", symbol,
                         (int)GetLastError());
        else
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__, "load cap_process symbol failed");
        /* Every address cached from this handle goes with it: once the
         * handle is closed the module may be unloaded, and a kept address
         * would point into freed code. */
        dll_close(g_cap_process.module);
        g_cap_process = cap_process_binding{};
    }
    return g_cap_process.fn[which];
}

[[maybe_unused]] int cap_init_process_info(int count)
{
    auto fn = (init_process_info_fn)cap_process_bind(CAP_INIT, "_init_process_info");
    return fn ? fn(count) : -100;
}

[[maybe_unused]] void cap_free_process_info(void)
{
    auto fn = (free_process_info_fn)cap_process_bind(CAP_FREE, "_free_process_info");
    if (fn)
        fn();
}

[[maybe_unused]] int cap_query_process_info(uint32_t pid, int flag)
{
    auto fn = (query_process_info_fn)cap_process_bind(CAP_QUERY, "_query_process_info");
    return fn ? fn(pid, flag) : -100;
}

[[maybe_unused]] proc_info *cap_pop_process_info(void)
{
    auto fn = (pop_process_info_fn)cap_process_bind(CAP_POP, "_pop_process_info");
    return fn ? fn() : nullptr;
}

[[maybe_unused]] proc_info *cap_pick_process_info(int index)
{
    auto fn = (pick_process_info_fn)cap_process_bind(CAP_PICK, "_pick_process_info");
    return fn ? fn(index) : nullptr;
}

[[maybe_unused]] int cap_add_app_type(uint32_t pid, const char *app_type, int length)
{
    auto fn = (add_app_type_fn)cap_process_bind(CAP_TAG, "_add_app_type");
    return fn ? fn(pid, app_type, length) : -100;
}

} // namespace

#endif
