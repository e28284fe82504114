/*
 * dll.h - what a stand-in's shared library needs to know about its own
 * life in the process, for the agent stand-ins (the module never includes
 * this): how to export a name, whether the process is ending, and how to
 * keep its own code loaded while a thread of it runs.  Implemented by
 * platform/linux/dll.cpp and, once per DLL, platform/windows/dll_main.cpp.
 *
 * Why.  On Windows a process ends by ExitProcess, which first ends every
 * other thread wherever it was (holding a lock, say) and then lets each DLL
 * run its static destructors.  A destructor that then takes a lock or
 * joins a thread waits for ever.  And FreeLibrary runs a DLL's destructors
 * under the loader's lock, which a thread of that DLL needs in order to
 * end, so a destructor that joins it waits for ever too.  So on Windows a
 * destructor asks clt_process_exiting() and then does nothing, and a DLL
 * that runs a thread keeps itself loaded with clt_module_pin until an
 * explicit call has stopped the thread.  On Linux the process ends with its
 * threads still running and dlclose takes no such lock: there the answer is
 * always "no", pinning does nothing, and destructors join as they always
 * did.
 */
#ifndef CLT_PLATFORM_DLL_H
#define CLT_PLATFORM_DLL_H

/* Marks a function or object as one of the library's exports. */
#ifdef _WIN32
#define CLT_DLL_EXPORT __declspec(dllexport)
#else
#define CLT_DLL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* True once the process has begun to end (Windows: this DLL was told by
 * DLL_PROCESS_DETACH that the process is terminating); false while it
 * runs, and when the library is merely being unloaded. */
int clt_process_exiting(void);

/* Takes a reference on the shared library that holds ADDRESS, so that it
 * stays loaded whatever its users unload; the pin, to be given back with
 * clt_module_unpin.  Null when there is nothing to pin (Linux). */
void *clt_module_pin(const void *address);
void clt_module_unpin(void *pin);

#ifdef __cplusplus
}
#endif

#endif /* CLT_PLATFORM_DLL_H */
