/*
 * tavbase_posix.cpp - what the smaller facilities of the base library ask
 * of a POSIX system (Linux): the monotonic clock, dynamic modules, locks,
 * host-name lookup and a file's identity.  The system-independent part is
 * tavbase.cpp; tavbase_win32.cpp is this file for Windows.  No state; any
 * thread.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"
#include "platform/home.h"
#include "platform/win32.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

/* ---- the clock --------------------------------------------------------- */

/* Milliseconds of CLOCK_MONOTONIC. */
uint64_t tavbase_os_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the sum is done in 64 bits. Fractions of a
    // millisecond are dropped: 12 s and 345,678,901 ns give 12000 + 345 = 12345.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* ---- dynamic modules --------------------------------------------------- */

extern "C" void *dll_open(const char *file)
{
    char path[4096];
    // A null name must stop here, because dlopen(NULL) succeeds and returns a handle to the main
    // program.
    if (!file || clt_module_path(file, path, sizeof path) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
    // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded later.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

extern "C" void *dll_get_addr(void *module, const char *symbol)
{
    // A null module is not passed on, since dlsym could take it as RTLD_DEFAULT and search the
    // whole process.
    void *p = module && symbol ? dlsym(module, symbol) : nullptr;
    if (!p)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

extern "C" void dll_close(void *module)
{
    if (module)
        dlclose(module);
}

/* ---- locks ------------------------------------------------------------- */

struct th_mutex {
    pthread_mutex_t m;
};

extern "C" int th_mutex_init(th_mutex_t *mutex)
{
    if (!mutex)
        return EINVAL;
    // The pthread mutex lives on the heap because it must not move once initialised; callers hold
    // only a pointer to it. That pointer is stored after initialisation succeeds, so a failure
    // leaves *mutex as it was.
    th_mutex *m = static_cast<th_mutex *>(malloc(sizeof *m));
    if (!m)
        return ENOMEM;
    int rc = pthread_mutex_init(&m->m, nullptr);
    if (rc != 0) {
        free(m);
        return rc;
    }
    *mutex = m;
    return 0;
}

extern "C" int th_mutex_lock(th_mutex_t *mutex)
{
    // Errors come back as the return value, not in errno. The mutex has default attributes, so a
    // thread must not lock it again while holding it.
    return mutex && *mutex ? pthread_mutex_lock(&(*mutex)->m) : EINVAL;
}

extern "C" int th_mutex_unlock(th_mutex_t *mutex)
{
    return mutex && *mutex ? pthread_mutex_unlock(&(*mutex)->m) : EINVAL;
}

extern "C" void th_mutex_destroy(th_mutex_t *mutex)
{
    if (!mutex || !*mutex)
        return;
    // No thread may hold or be waiting for the lock here. Clearing the handle afterwards makes a
    // second destroy through the same variable do nothing, and a later lock return EINVAL.
    pthread_mutex_destroy(&(*mutex)->m);
    free(*mutex);
    *mutex = nullptr;
}

/* ---- names and files --------------------------------------------------- */

int tavbase_open_for_reading(const char *path)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. The caller closes the
    // descriptor.
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool tavbase_os_lookup_ipv4(const char *host, struct in_addr *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
        return false;
    bool ok = false;
    // The first IPv4 address wins; *out is written only on success.
    for (struct addrinfo *r = res; r && !ok; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr) {
            *out = reinterpret_cast<const struct sockaddr_in *>(r->ai_addr)->sin_addr;
            ok = true;
        }
    }
    freeaddrinfo(res);
    return ok;
}

bool tavbase_os_file_identity(const char *path, tav_file_stamp *stamp)
{
    struct stat st;
    // stat follows links, so the stamp describes the target, and replacing that target by rename
    // changes the inode. On failure the stamp stays untouched.
    if (stat(path, &st) != 0)
        return false;
    stamp->dev = (uint64_t)st.st_dev;
    stamp->ino = (uint64_t)st.st_ino;
    stamp->size = (uint64_t)st.st_size;
    stamp->mtime_sec = (int64_t)st.st_mtim.tv_sec;
    stamp->mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    return true;
}
