/*
 * dll_main.cpp - platform/dll.h on Windows, linked into each stand-in DLL
 * (never into the module, which has a DllMain of its own): the DLL's entry
 * notes when the process is ending, before the C runtime runs the DLL's
 * static destructors, and a DLL that runs a thread pins itself.
 *
 * State: g_process_exiting, set once by the loader's thread in
 * DLL_PROCESS_DETACH and read by the destructors that run after it on
 * that same thread.
 */
#include "platform/dll.h"
#include "platform/win32.h"

namespace {

bool g_process_exiting = false;

} // namespace

/* DLL_PROCESS_DETACH with a non-null reserved argument: the process is
 * ending (ExitProcess), not the library being unloaded (FreeLibrary).
 * MinGW's DLL start-up calls this before it runs the destructors. */
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        g_process_exiting = true;
    return TRUE;
}

extern "C" int clt_process_exiting(void)
{
    return g_process_exiting ? 1 : 0;
}

extern "C" void *clt_module_pin(const void *address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address),
                            &module))
        return nullptr;
    return module;
}

extern "C" void clt_module_unpin(void *pin)
{
    if (pin)
        FreeLibrary(static_cast<HMODULE>(pin));
}
