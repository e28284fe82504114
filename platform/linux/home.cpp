/*
 * home.cpp - the agent directory "@", the installation around it, and the
 * .dll to @/.so mapping.  Stateless: every call looks at the file system
 * and the environment afresh, from any thread.
 */
#include "platform/home.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds paths from a few small lookups that report failure as -1 and write into the caller's
// buffer. The executable's folder is the fallback for clt_agent_home, whose result clt_module_path
// puts in front of a module name. clt_find_agent starts from a given directory or the executable's
// folder and does not consult CLT_AGENT_HOME. It fills the bin and root paths that
// clt_agent_missing then checks on disk.
extern "C" int clt_exe_folder(char *out, size_t size)
{
    char exe[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (!slash)
        return -1;
    *slash = '\0';
    // A program directly under the root, such as "/agent", has just been cut to "", so its folder
    // is restored as "/".
    if (slash == exe)
        strcpy(exe, "/");
    if (strlen(exe) >= size)
        return -1;
    strcpy(out, exe);
    return 0;
}

extern "C" int clt_agent_home(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    const char *env = getenv("CLT_AGENT_HOME");
    if (env && *env) {
        size_t n = strlen(env);
        // Stopping at one character keeps "/" itself; "/opt/a//" shrinks from 8 characters to 6,
        // "/opt/a".
        while (n > 1 && env[n - 1] == '/')
            n--;
        if (n >= size)
            return -1;
        memcpy(out, env, n);
        out[n] = '\0';
        return 0;
    }
    return clt_exe_folder(out, size);
}

extern "C" int clt_module_path(const char *name, char *out, size_t size)
{
    if (!name || !out || size == 0)
        return -1;
    size_t n = strlen(name);
    // The length test comes first because name + n - 4 would otherwise point before a short name.
    if (n < 4 || strcasecmp(name + n - 4, ".dll") != 0 || strchr(name, '/')) {
        if (n >= size)
            return -1;
        memcpy(out, name, n + 1);
        return 0;
    }
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return -1;
    // The precision drops the extension: "DNSAPI.dll" has 10 characters, so 6 are printed before
    // ".so".
    int len = snprintf(out, size, "%s/%.*s.so", home, (int)(n - 4), name);
    return len > 0 && (size_t)len < size ? 0 : -1;
}

/* Writes "A/B" into out; false when it does not fit. */
static bool join(char *out, size_t size, const char *a, const char *b)
{
    // The root counts as empty, so "/" and "bin" join to "/bin", not "//bin".
    size_t na = strcmp(a, "/") == 0 ? 0 : strlen(a), nb = strlen(b);
    if (na + 1 + nb >= size)
        return false;
    memmove(out, a, na);
    out[na] = '/';
    memcpy(out + na + 1, b, nb + 1);
    return true;
}

static bool is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The module may be a link into a build tree (a test installation), so
 * the link is followed; it must end at a regular file. */
static bool holds_module(const char *dir)
{
    char path[PATH_MAX];
    struct stat st;
    return join(path, sizeof path, dir, CLT_MODULE_FILE) && stat(path, &st) == 0 &&
           S_ISREG(st.st_mode);
}

extern "C" int clt_find_agent(const char *dir, clt_agent_paths *out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    char given[PATH_MAX];
    if (dir) {
        // realpath sets errno itself, so the caller sees its reason.
        if (!realpath(dir, given))
            return -1;
    } else if (clt_exe_folder(given, sizeof given) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (!is_dir(given)) {
        errno = ENOTDIR;
        return -1;
    }
    if (holds_module(given)) {
        /* The bin folder itself: its parent is the root. */
        snprintf(out->bin, sizeof out->bin, "%s", given);
        // bin is already copied, so given can be cut in place: "/opt/x/bin" gives root "/opt/x",
        // while "/bin" keeps its slash and gives "/".
        char *slash = strrchr(given, '/');
        if (slash == given)
            slash[1] = '\0';
        else if (slash)
            *slash = '\0';
        snprintf(out->root, sizeof out->root, "%s", given);
        return 0;
    }
    snprintf(out->root, sizeof out->root, "%s", given);
    if (!join(out->bin, sizeof out->bin, given, "bin")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Returns 1 with the first missing path in out, or 0 when nothing is missing.
extern "C" int clt_agent_missing(const clt_agent_paths *paths, int need_config, char *out,
                                 size_t size)
{
    char path[PATH_MAX];
    if (!is_dir(paths->bin)) {
        snprintf(out, size, "%s", paths->bin);
        return 1;
    }
    if (!holds_module(paths->bin)) {
        join(path, sizeof path, paths->bin, CLT_MODULE_FILE);
        snprintf(out, size, "%s", path);
        return 1;
    }
    if (need_config && (!join(path, sizeof path, paths->root, "config") || !is_dir(path))) {
        snprintf(out, size, "%s", path);
        return 1;
    }
    return 0;
}
