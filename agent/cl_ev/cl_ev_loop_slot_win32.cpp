/*
 * cl_ev_loop_slot_win32.cpp - cl_ev_loop_slot.h on Windows: a fiber-local
 * slot whose callback frees a thread's loop when the thread ends.  The
 * slot is made on first use and given back when the DLL is unloaded, so
 * that no callback runs into code that is gone; a process that ends keeps
 * it (platform/dll.h).  State: the slot index, made once (std::call_once).
 */
#include "agent/cl_ev/cl_ev_loop_slot.h"

#include "platform/dll.h"
#include "platform/win32.h"

#include <mutex>

namespace {

DWORD g_slot = FLS_OUT_OF_INDEXES;
std::once_flag g_slot_made;

void WINAPI free_at_thread_end(void *loop)
{
    cl_loop_free(static_cast<cl_loop *>(loop));
}

DWORD slot()
{
    std::call_once(g_slot_made, [] { g_slot = FlsAlloc(free_at_thread_end); });
    return g_slot;
}

struct slot_owner {
    ~slot_owner()
    {
        if (g_slot != FLS_OUT_OF_INDEXES && !clt_process_exiting())
            FlsFree(g_slot);
    }
} g_slot_owner;

} // namespace

cl_loop *loop_slot_get()
{
    DWORD s = slot();
    return s == FLS_OUT_OF_INDEXES ? nullptr : static_cast<cl_loop *>(FlsGetValue(s));
}

void loop_slot_set(cl_loop *loop)
{
    DWORD s = slot();
    if (s == FLS_OUT_OF_INDEXES)
        return;
    cl_loop *old = static_cast<cl_loop *>(FlsGetValue(s));
    if (old != loop)
        cl_loop_free(old);
    FlsSetValue(s, loop);
}
