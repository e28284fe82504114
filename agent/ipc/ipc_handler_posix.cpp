/*
 * ipc_handler_posix.cpp - ipc_handler_os.h on Linux: dladdr's base address
 * of the object.  No state.
 */
#include "agent/ipc/ipc_handler_os.h"

#include <dlfcn.h>

const void *ipc_owner_of(const void *code)
{
    Dl_info info;
    if (!dladdr(code, &info))
        return nullptr;
    return info.dli_fbase;
}
