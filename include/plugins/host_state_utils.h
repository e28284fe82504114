/*
 * host_state_utils.h - binding to the host-state module's header function.
 *
 * Each source file that includes this header binds on its own (the
 * connection and the listening pipelines keep separate bindings).  While no
 * address is cached, a request opens the module if there is no handle,
 * looks the function up and caches the answer; a missing function closes
 * and forgets the handle.  Once found, the address is called directly.
 */
#ifndef CLT_PLUGINS_HOST_STATE_UTILS_H
#define CLT_PLUGINS_HOST_STATE_UTILS_H

#include "agent/tavbase/tavbase.h"
#include "clt_net/log_ctm_header.h"
#include "platform/win32.h"

#define HOST_STATE_MODULE "zel_host_state.3.dll"

namespace {

[[maybe_unused]] void *g_host_state_module;
[[maybe_unused]] get_log_ctm_header_util_fn g_host_state_header_fn;

/* 0 with the header filled; -100 when the module or the function cannot be
 * bound; otherwise the function's own non-zero result. */
[[maybe_unused]] int host_state_get_header(log_ctm_header *header)
{
    if (!g_host_state_header_fn) {
        if (!g_host_state_module) {
            g_host_state_module = dll_open(HOST_STATE_MODULE);
            if (!g_host_state_module) {
                error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                             "load host state module failed, errno: %d\n", (int)GetLastError());
                return -100;
            }
        }
        g_host_state_header_fn = (get_log_ctm_header_util_fn)dll_get_addr(
            g_host_state_module, "get_log_ctm_header_util");
        if (!g_host_state_header_fn) {
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                         "load host_state symbol: get_log_ctm_header_util failed, errno: %d\n",
                         (int)GetLastError());
            dll_close(g_host_state_module);
            g_host_state_module = nullptr;
            return -100;
        }
    }
    return g_host_state_header_fn(header);
}

} // namespace

#endif
