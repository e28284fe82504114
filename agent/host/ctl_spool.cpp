/*
 * ctl_spool.cpp - a kind's segments, oldest first; see ctl_spool.h.
 *
 * Each file is read in pieces of SPOOL_CHUNK into one buffer, and lines are
 * handed out as pointers into it, so a gigabyte of spool is read with one
 * copy and one search for the newlines, as grep reads it.
 */
#include "agent/host/ctl_spool.h"
#include "agent/host/ctl_os.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

constexpr size_t SPOOL_CHUNK = 1024 * 1024;

/* "K.jsonl.NNNNNNNNNN": its number, or -1. */
long long segment_number(const std::string &name, const std::string &prefix)
{
    if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    long long n = 0;
    for (size_t i = prefix.size(); i < name.size(); i++) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

} // namespace

std::vector<std::string> spool_segment_names(const std::string &dir, const std::string &kind)
{
    const std::string active = kind + ".jsonl", prefix = active + ".";
    std::vector<std::pair<long long, std::string>> rotated;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        long long n = segment_number(name, prefix);
        if (n >= 0)
            rotated.push_back({n, name});
    }
    std::sort(rotated.begin(), rotated.end());
    std::vector<std::string> names;
    for (auto &r : rotated)
        names.push_back(std::move(r.second));
    names.push_back(active);
    return names;
}

segment_reader::segment_reader(const std::string &dir, const std::string &kind, int64_t modified_since)
    : dir_(dir), modified_since_(modified_since), names_(spool_segment_names(dir, kind)), buf_(SPOOL_CHUNK)
{
}

segment_reader::~segment_reader()
{
    if (fd_ >= 0)
        close(fd_);
}

bool segment_reader::open_next()
{
    while (next_name_ < names_.size()) {
        bool last = next_name_ + 1 == names_.size();
        std::string path = dir_ + "/" + names_[next_name_++];
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; /* removed since the listing (or not made yet) */
        struct stat st;
        file_identity id;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            (!last && (int64_t)st.st_mtime < modified_since_) || !ctl_fd_identity(fd, &id)) {
            close(fd);
            continue;
        }
        fd_ = fd;
        reading_active_ = last;
        if (last) {
            active_.found = true;
            active_.dev = id.dev;
            active_.ino = id.ino;
        }
        consumed_ = 0;
        begin_ = end_ = 0;
        eof_ = false;
        skipping_ = false;
        return true;
    }
    return false;
}

/* Reads another piece after what is still unread; false at the file's end. */
bool segment_reader::fill()
{
    if (eof_)
        return false;
    if (begin_ > 0) {
        memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        consumed_ += (int64_t)begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    if (buf_.size() - end_ < SPOOL_CHUNK / 2) {
        if (buf_.size() > SPOOL_LINE_MAX) {
            /* One line fills the buffer: drop it up to its end. */
            consumed_ += (int64_t)end_;
            end_ = 0;
            skipping_ = true;
        } else {
            buf_.resize(buf_.size() * 2);
        }
    }
    for (;;) {
        ssize_t got = read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        end_ += (size_t)got;
        return true;
    }
}

bool segment_reader::next(const char **line, size_t *len)
{
    for (;;) {
        if (fd_ < 0 && !open_next())
            return false;
        const char *from = buf_.data() + begin_;
        const char *nl = (const char *)memchr(from, '\n', end_ - begin_);
        if (nl) {
            size_t n = (size_t)(nl - from);
            begin_ += n + 1;
            if (reading_active_)
                active_.offset = consumed_ + (int64_t)begin_;
            if (skipping_) {
                skipping_ = false;
                skipped_++;
                continue;
            }
            if (n == 0)
                continue;
            *line = from;
            *len = n;
            return true;
        }
        if (!fill()) {
            close(fd_);
            fd_ = -1;
        }
    }
}
