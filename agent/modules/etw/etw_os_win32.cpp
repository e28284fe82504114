/*
 * etw_os_win32.cpp - etw_os.h on Windows: no live source (the capture
 * stand-in plays its replay file there; watching the host's connections
 * would take the platform's own event tracing), the callback's module
 * through GetModuleHandleExW, which takes a reference on a module already
 * loaded and never loads one.  Threads keep the names the system gives
 * them.  No state.
 */
#include "agent/modules/etw/etw_os.h"

#include "platform/win32.h"

/* A name list needs one entry; k_live_source_count says there is none. */
const char *const k_live_source_names[] = {""};
const size_t k_live_source_count = 0;

bool live_open(const std::string &, const live_settings &, live_source *, std::string *, std::string *)
{
    return false;
}

void *etw_module_of(const void *address, std::string *name)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module))
        return nullptr;
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH * 4);
    int bytes = n ? WideCharToMultiByte(CP_UTF8, 0, path, (int)n, nullptr, 0, nullptr, nullptr) : 0;
    name->assign((size_t)(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, path, (int)n, name->data(), bytes, nullptr, nullptr);
    return module;
}

void *etw_loaded_library(const char *name)
{
    HMODULE module = nullptr;
    return GetModuleHandleExA(0, name, &module) ? module : nullptr;
}

void *etw_module_symbol(void *module, const char *symbol)
{
    return module ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), symbol)) : nullptr;
}

void etw_module_release(void *module)
{
    if (module)
        FreeLibrary(static_cast<HMODULE>(module));
}

void etw_name_thread(const char *) {}
