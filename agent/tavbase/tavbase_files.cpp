/*
 * tavbase_files.cpp - the folders and files the agent writes: the log, the
 * keep-alive files and the upload spool.  They hold command lines and user
 * names, so each is the agent's own (its effective user) and private
 * (folders 0700, files 0600 whatever the umask).
 *
 * The agent often runs as root in folders a careless installation may have
 * left writable to others.  So a name is never followed through a symbolic
 * link in its last component, a FIFO or device in a file's place is
 * refused rather than opened for good (it could block the writer or send
 * reports elsewhere), and every check is made on the open descriptor, not
 * on the path, so nothing can be swapped in between the check and the use.
 * Modes are only ever changed through such a checked descriptor.
 *
 * No state; callable from any thread.
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char *const kWhyLink = "a symbolic link";
const char *const kWhyNotFolder = "not a folder";
const char *const kWhyNotFile = "not a regular file";
const char *const kWhyNotOwn = "owned by another user";

void set_why(const char **why, const char *text)
{
    if (why)
        *why = text;
}

/* Closes FD keeping errno, and says why (when asked) the caller refuses. */
int refuse(int fd, int error, const char **why, const char *text)
{
    if (fd >= 0)
        close(fd);
    errno = error;
    set_why(why, text);
    return -1;
}

/* A folder this call has just made: 0700 through a descriptor of it, so a
 * link swapped in after the mkdir is not followed. */
int make_new_folder_private(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fchmod(fd, 0700);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

/* The folder itself, not a link to one, and the agent's own.  An O_PATH
 * descriptor of the name as it is, so a link is seen as a link. */
int open_checked_dir(const char *dir, const char **why)
{
    int fd = open(dir, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse(fd, errno, why, nullptr);
    if (S_ISLNK(st.st_mode))
        return refuse(fd, ELOOP, why, kWhyLink);
    if (!S_ISDIR(st.st_mode))
        return refuse(fd, ENOTDIR, why, kWhyNotFolder);
    if (st.st_uid != geteuid())
        return refuse(fd, EPERM, why, kWhyNotOwn);
    return fd;
}

} // namespace

int tavbase_make_private_dirs(const char *dir)
{
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    std::string path(dir);
    /* Every prefix ending before a '/', then the whole path. */
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) == 0) {
            if (make_new_folder_private(prefix.c_str()) != 0)
                return -1;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    struct stat st;
    if (stat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

extern "C" int tav_private_dir_open(const char *dir, const char **why)
{
    set_why(why, nullptr);
    if (!dir || !*dir) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_checked_dir(dir, why);
    if (fd < 0 && errno == ENOENT) {
        if (tavbase_make_private_dirs(dir) != 0)
            return -1;
        fd = open_checked_dir(dir, why);
    }
    return fd;
}

/* The checked descriptor only names the folder (O_PATH); "." through it
 * opens that very folder, which can then be changed, never a link planted
 * at its name meanwhile. */
extern "C" int tav_private_dir_seal(int dirfd)
{
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fchmod(fd, 0700);
    int e = errno;
    close(fd);
    errno = e;
    return rc == 0 ? 0 : -1;
}

extern "C" int tav_private_file_open(int dirfd, const char *name, int flags, const char **why)
{
    set_why(why, nullptr);
    /* O_TRUNC would cut a file before it is checked. */
    if (!name || !*name || strchr(name, '/') || (flags & O_TRUNC)) {
        errno = EINVAL;
        return -1;
    }
    /* O_NONBLOCK: a FIFO without a reader fails at once instead of blocking
     * the writer. */
    int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(dirfd, name, open_flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            set_why(why, kWhyLink);
        else if (errno == EISDIR || errno == ENXIO)
            set_why(why, kWhyNotFile);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return refuse(fd, errno, why, nullptr);
    if (!S_ISREG(st.st_mode))
        return refuse(fd, EINVAL, why, kWhyNotFile);
    if (st.st_uid != geteuid())
        return refuse(fd, EPERM, why, kWhyNotOwn);
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
        return refuse(fd, errno, why, nullptr);
    if (fcntl(fd, F_SETFL, open_flags & ~O_NONBLOCK) != 0)
        return refuse(fd, errno, why, nullptr);
    return fd;
}

int tavbase_write_private_file(int dirfd, const char *name, const char *text, size_t len)
{
    /* A fresh temporary file (O_EXCL after removing any old one): nothing
     * planted under its name is ever written to. */
    std::string tmp = std::string(name) + ".tmp";
    if (unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    int fd = tav_private_file_open(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, nullptr);
    if (fd < 0)
        return -1;
    bool ok = true;
    for (size_t done = 0; ok && done < len;) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok)
            done += (size_t)w;
    }
    int e = errno;
    if (close(fd) != 0 && ok) {
        e = errno;
        ok = false;
    }
    /* rename replaces whatever the name held, a link included, without
     * following it. */
    if (ok && renameat(dirfd, tmp.c_str(), dirfd, name) != 0) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        unlinkat(dirfd, tmp.c_str(), 0);
        errno = e;
        return -1;
    }
    return 0;
}
