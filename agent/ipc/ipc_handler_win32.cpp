/*
 * ipc_handler_win32.cpp - ipc_handler_os.h on Windows: the handle of the
 * module holding the address, which is its base address.  No reference is
 * taken.  No state.
 */
#include "agent/ipc/ipc_handler_os.h"

#include "platform/win32.h"

const void *ipc_owner_of(const void *code)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(code), &module))
        return nullptr;
    return module;
}
