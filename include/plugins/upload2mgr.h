/*
 * upload2mgr.h - binding to the upload module, and the names of its result
 * codes.
 *
 * Each source file that includes this header has its own cached address.
 * The module handle is not kept: once the function is found the module
 * stays loaded for the life of the process; after a failed lookup it is
 * closed at once, so the next upload tries the whole binding again.
 */
#ifndef CLT_PLUGINS_UPLOAD2MGR_H
#define CLT_PLUGINS_UPLOAD2MGR_H

#include "agent/tavbase/tavbase.h"
#include "clt_net/upload.h"
#include "platform/win32.h"

#define UPLOAD2MGR_MODULE "zel_upload2mgr.2.dll"

namespace {

[[maybe_unused]] upload2mgr_fn g_upload2mgr_fn;

/* The upload module's result, or -100 when it cannot be bound. */
[[maybe_unused]] int32_t upload2mgr_send(int32_t kind, const char *text, uint32_t length)
{
    if (!g_upload2mgr_fn) {
        void *module = dll_open(UPLOAD2MGR_MODULE);
        if (!module) {
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                         "load upload2mgr module failed, errno: %d\n", (int)GetLastError());
            return -100;
        }
        g_upload2mgr_fn = (upload2mgr_fn)dll_get_addr(module, "_upload2mgr");
        if (!g_upload2mgr_fn) {
            error_output(LOG_ERROR, __FILE_NAME__, __LINE__,
                         "load upload2mgr _upload2mgr symbol failed, errno: %d\n",
                         (int)GetLastError());
            dll_close(module);
            return -100;
        }
    }
    return g_upload2mgr_fn(kind, text, length, 1);
}

/* The listening pipeline's form: always upload kind 3. */
[[maybe_unused]] int32_t upload2mgr_send_listening(const char *text, uint32_t length)
{
    return upload2mgr_send(UPLOAD_KIND_NETWORK, text, length);
}

[[maybe_unused]] const char *upload_error_name(int32_t result)
{
    switch (result) {
    case -1: return "internal buffer full";
    case -2: return "cache file full";
    case -100: return "upload2mgr plugin not loaded";
    case -101: return "upload2mgr is initializing";
    case -102: return "invalid arguments";
    case -103: return "data too long";
    case -104: return "cache to file failed";
    case -105: return "lock failed";
    default: return "unknown error";
    }
}

} // namespace

#endif
