/*
 * dllmain_attach.cpp - linked into a module that has a DllMain: runs it on
 * process attach, as the Windows loader does when it maps the library.
 */
#include <dlfcn.h>

#include "platform/win32.h"

namespace {

__attribute__((constructor)) void run_dllmain_on_attach()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&run_dllmain_on_attach), &info);
    DllMain(static_cast<HMODULE>(info.dli_fbase), DLL_PROCESS_ATTACH, nullptr);
}

} // namespace
