/*
 * home.h - where the agent directory "@" is, for the platform layer and
 * the agent stand-ins (the module never includes this).  Implemented by
 * platform/linux/home.cpp and platform/windows/home.cpp.
 *
 * An installation is one root folder: bin/ (the programs, the module and
 * its siblings; this is "@"), config/ and var/.  The host and clt-netctl
 * take either the root or its bin folder on their command line.  Paths are
 * UTF-8 on both systems; on Windows either separator is taken, and what is
 * written uses '\\' where the system made the path and '/' where a name was
 * appended.
 */
#ifndef CLT_PLATFORM_HOME_H
#define CLT_PLATFORM_HOME_H

#include <limits.h>
#include <stddef.h>

/* How the file of a module (the agent's or a stand-in) ends, and the
 * module's file itself: what tells an installation's bin folder. */
#ifdef _WIN32
#define CLT_MODULE_SUFFIX ".dll"
#else
#define CLT_MODULE_SUFFIX ".so"
#endif
#define CLT_MODULE_FILE "zel_clt_net.35" CLT_MODULE_SUFFIX

/* The longest path of an installation's folders, in bytes: Linux's
 * PATH_MAX, and on Windows enough for any path in the system's usual
 * limits. */
#define CLT_PATH_MAX 4096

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
 * @/name.so on Linux and the full path @\\name.dll on Windows; any other
 * name is used as given.  0, or -1 when it does not fit. */
int clt_module_path(const char *name, char *out, size_t size);

/* The root of an installation and its bin folder ("@"), absolute. */
typedef struct clt_agent_paths {
    char root[CLT_PATH_MAX];
    char bin[CLT_PATH_MAX];
} clt_agent_paths;

/* The installation DIR names: DIR is its bin folder when it holds
 * CLT_MODULE_FILE, else its root (and DIR/bin the bin folder).  A null DIR
 * stands for the running executable's folder.  Symbolic links in DIR are
 * resolved.  0, or -1 with errno set when DIR does not exist or a path does
 * not fit. */
int clt_find_agent(const char *dir, clt_agent_paths *out);

/* The first path the installation lacks: bin/CLT_MODULE_FILE, then (when
 * need_config) the config/ folder.  1 with that path in out, 0 when
 * nothing is missing. */
int clt_agent_missing(const clt_agent_paths *paths, int need_config, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CLT_PLATFORM_HOME_H */
