/*
 * home.cpp - the agent directory "@" and the .dll to @/.so mapping.
 */
#include "platform/linux/home.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

extern "C" int clt_exe_folder(char *out, size_t size)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return -1;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (!slash)
        return -1;
    *slash = '\0';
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
    if (n < 4 || strcasecmp(name + n - 4, ".dll") != 0 || strchr(name, '/')) {
        if (n >= size)
            return -1;
        memcpy(out, name, n + 1);
        return 0;
    }
    char home[4096];
    if (clt_agent_home(home, sizeof home) != 0)
        return -1;
    int len = snprintf(out, size, "%s/%.*s.so", home, (int)(n - 4), name);
    return len > 0 && (size_t)len < size ? 0 : -1;
}
