/*
 * dll.cpp - platform/dll.h on Linux: the process never ends under a
 * library's destructors with its threads gone, and dlclose can run a
 * destructor that joins a thread, so nothing is pinned.  No state.
 */
#include "platform/dll.h"

extern "C" int clt_process_exiting(void)
{
    return 0;
}

extern "C" void *clt_module_pin(const void *)
{
    return nullptr;
}

extern "C" void clt_module_unpin(void *) {}
