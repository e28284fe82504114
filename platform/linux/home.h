/*
 * home.h - where the agent directory "@" is on Linux, for the platform
 * layer and the agent stand-ins (the module never includes this).
 */
#ifndef CLT_PLATFORM_LINUX_HOME_H
#define CLT_PLATFORM_LINUX_HOME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder of the running executable, without a trailing '/'; 0, or -1
 * when it cannot be read or does not fit. */
int clt_exe_folder(char *out, size_t size);

/* "@": CLT_AGENT_HOME when set, else the directory of the running
 * executable.  Writes it without a trailing '/'; 0, or -1 when it does not
 * fit. */
int clt_agent_home(char *out, size_t size);

/* The file a module name stands for: "name.dll" (any case of ".dll") is
 * @/name.so; any other name is used as given.  0, or -1 when it does not
 * fit. */
int clt_module_path(const char *name, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
