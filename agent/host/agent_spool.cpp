/*
 * agent_spool.cpp - the spool as the host finds it at start.
 *
 * A report is appended in one write, but a write the kernel cuts short when
 * its process is killed leaves the beginning of a line at the end of the
 * segment (25 KB of a 33 KB report was seen).  The host holds the
 * installation's lock when it looks, so no other writer is alive: such a
 * fragment is a dead agent's, no reader can use it, and it is cut before the
 * upload stand-in appends again.  Whole lines are never touched.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/host/agent_host.h"
#include "agent/modules/upload2mgr/upload_segments.h"
#include "agent/tavbase/tavbase.h"

namespace {

/* How much of a file's end is read at a time while looking for its last
 * newline. */
constexpr int64_t kTailChunk = 64 * 1024;

/* Where the last line of FD (SIZE bytes) ends: one past its last newline,
 * 0 when it has none; -1 when it cannot be read. */
int64_t end_of_last_line(int fd, int64_t size)
{
    std::vector<char> chunk((size_t)kTailChunk);
    for (int64_t end = size; end > 0;) {
        int64_t start = end > kTailChunk ? end - kTailChunk : 0;
        ssize_t got = pread(fd, chunk.data(), (size_t)(end - start), start);
        if (got != (ssize_t)(end - start))
            return -1;
        for (int64_t i = got; i > 0; i--)
            if (chunk[(size_t)i - 1] == '\n')
                return start + i;
        end = start;
    }
    return 0;
}

void cut_fragment(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat st;
    int64_t keep = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
                       ? end_of_last_line(fd, (int64_t)st.st_size)
                       : -1;
    if (keep >= 0 && keep < (int64_t)st.st_size) {
        long long cut = (long long)st.st_size - keep;
        if (ftruncate(fd, (off_t)keep) == 0)
            host_say(LOG_WARNING, "cut the unfinished report a stopped agent left at the end of %s: %lld bytes",
                     path.c_str(), cut);
        else
            host_say(LOG_ERROR, "cannot cut the unfinished report (%lld bytes) at the end of %s: %s", cut,
                     path.c_str(), strerror(errno));
    }
    close(fd);
}

} // namespace

void spool_cut_fragments(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        segment_name seg;
        if (parse_segment_name(e->d_name, &seg))
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names)
        cut_fragment(dir + "/" + name);
}
