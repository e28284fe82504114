/*
 * ctl_tail.cpp - following the spool for clt-netctl tail; see ctl_tail.h.
 *
 * Each followed file is read with pread from the offset reached so far; a
 * line counts once its newline is there.  Every poll first drains the file
 * that is open, then looks whether the name now leads to another file
 * (rotation: drained and left for the new one, read from its start) or the
 * file became shorter (truncated: read again from its start).
 */
#include "agent/host/ctl_tail.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "agent/host/ctl_format.h"

namespace {

/* Period of the polls. */
constexpr int TAIL_POLL_MS = 200;
/* Reads are made in pieces of this size. */
constexpr size_t TAIL_CHUNK = 64 * 1024;
/* A line longer than this (the upload module refuses reports over 1 MiB)
 * is skipped whole. */
constexpr size_t TAIL_LINE_MAX = 4 * 1024 * 1024;
/* Names of DNS-query reports remembered for the connections of the same
 * event, newest kept. */
constexpr size_t TAIL_NAMES_MAX = 4096;

/* Where the last N lines of the first SIZE bytes of FD begin. */
off_t last_lines_start(int fd, off_t size, long n)
{
    long newlines = 0;
    off_t at = size;
    char buf[TAIL_CHUNK];
    while (at > 0) {
        off_t from = at > (off_t)sizeof buf ? at - (off_t)sizeof buf : 0;
        ssize_t got = pread(fd, buf, (size_t)(at - from), from);
        if (got <= 0)
            return 0;
        for (ssize_t i = got - 1; i >= 0; i--) {
            /* The newline ending the last line does not start a line. */
            if (buf[i] == '\n' && from + i != size - 1 && ++newlines == n)
                return from + i + 1;
        }
        at = from;
    }
    return 0;
}

} // namespace

spool_tail::spool_tail(const tail_options &options) : opt_(options)
{
    /* Readable connections are named from 5.jsonl even when it is not shown. */
    bool need5 = opt_.show5 || (opt_.show3 && !opt_.json);
    auto follow = [this](const char *name, bool shown) {
        followed f;
        f.name = name;
        f.path = opt_.spool + "/" + name;
        f.shown = shown;
        files_.push_back(std::move(f));
    };
    if (opt_.show3)
        follow("3.jsonl", true);
    if (need5)
        follow("5.jsonl", opt_.show5);
}

spool_tail::~spool_tail()
{
    for (followed &f : files_)
        if (f.fd >= 0)
            close(f.fd);
}

void spool_tail::take(const followed &f, const std::string &line, std::vector<entry> *out,
                      std::vector<std::string> *notices)
{
    report_fields r;
    if (!decode_report(line, &r)) {
        if (f.shown)
            notices->push_back(f.name + ": a line that is no report (" + std::to_string(line.size()) +
                               " bytes)");
        return;
    }
    uint64_t seq = seq_number(r.seq_id);
    if (r.event_id == "DNS_QUERY" && !r.query_name.empty()) {
        names_[seq] = r.query_name;
        while (names_.size() > TAIL_NAMES_MAX)
            names_.erase(names_.begin());
    }
    if (!f.shown)
        return;
    entry e{seq, "", false, ""};
    if (opt_.json) {
        report_json(line, &e.text);
    } else if (r.event_id == "NETWORK_CONNECTION") {
        e.waits_for_name = true;
        e.raw = line;
    } else {
        e.text = report_line(r, "");
    }
    out->push_back(std::move(e));
}

std::string spool_tail::finish(const entry &e)
{
    if (!e.waits_for_name)
        return e.text;
    report_fields r;
    decode_report(e.raw, &r);
    auto name = names_.find(e.seq);
    return report_line(r, name == names_.end() ? "" : name->second);
}

off_t spool_tail::open_file(followed &f)
{
    int fd = open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    f.fd = fd;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.offset = 0;
    f.partial.clear();
    f.skipping = false;
    return st.st_size;
}

void spool_tail::read_new(followed &f, std::vector<std::string> *lines,
                          std::vector<std::string> *notices)
{
    if (f.fd < 0 && open_file(f) < 0)
        return; /* not there yet */
    char buf[TAIL_CHUNK];
    for (;;) {
        ssize_t got = pread(f.fd, buf, sizeof buf, f.offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        f.offset += got;
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] != '\n') {
                if (!f.skipping)
                    f.partial += buf[i];
                if (f.partial.size() > TAIL_LINE_MAX) {
                    notices->push_back(f.name + ": a line over 4 MiB, skipped");
                    f.partial.clear();
                    f.skipping = true;
                }
                continue;
            }
            if (!f.skipping && !f.partial.empty())
                lines->push_back(std::move(f.partial));
            f.partial.clear();
            f.skipping = false;
        }
    }
}

void spool_tail::reopen_if_replaced(followed &f, std::vector<std::string> *notices)
{
    if (f.fd < 0)
        return;
    struct stat st;
    if (stat(f.path.c_str(), &st) != 0)
        return; /* moved away and not made again yet: keep the old one */
    if (st.st_dev != f.dev || st.st_ino != f.ino) {
        notices->push_back(f.name + " was replaced; following the new file");
        close(f.fd);
        f.fd = -1;
        return; /* read_new opens it from its start */
    }
    if (st.st_size < f.offset) {
        notices->push_back(f.name + " was truncated; reading it from its start");
        f.offset = 0;
        f.partial.clear();
        f.skipping = false;
    }
}

std::vector<std::string> spool_tail::start()
{
    std::vector<entry> entries;
    std::vector<std::string> notices;
    for (followed &f : files_) {
        off_t size = open_file(f);
        if (size < 0)
            continue;
        f.offset = opt_.initial > 0 ? last_lines_start(f.fd, size, opt_.initial) : size;
        std::vector<std::string> lines;
        read_new(f, &lines, &notices);
        for (const std::string &line : lines)
            take(f, line, &entries, &notices);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const entry &a, const entry &b) { return a.seq < b.seq; });
    size_t first = entries.size() > (size_t)opt_.initial ? entries.size() - (size_t)opt_.initial : 0;
    std::vector<std::string> out;
    for (size_t i = first; i < entries.size(); i++)
        out.push_back(finish(entries[i]));
    return out;
}

std::vector<std::string> spool_tail::poll(std::vector<std::string> *notices)
{
    std::vector<entry> fresh;
    for (followed &f : files_) {
        std::vector<std::string> lines;
        read_new(f, &lines, notices);
        reopen_if_replaced(f, notices);
        read_new(f, &lines, notices);
        for (const std::string &line : lines)
            take(f, line, &fresh, notices);
    }
    /* Held entries go out now, named or not; fresh ones wait a poll for
     * their name when 5.jsonl is followed. */
    bool names_follow = std::any_of(files_.begin(), files_.end(),
                                    [](const followed &f) { return f.name == "5.jsonl"; });
    std::vector<entry> ready = std::move(held_);
    held_.clear();
    for (entry &e : fresh) {
        if (e.waits_for_name && names_follow && !names_.count(e.seq))
            held_.push_back(std::move(e));
        else
            ready.push_back(std::move(e));
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const entry &a, const entry &b) { return a.seq < b.seq; });
    std::vector<std::string> out;
    for (const entry &e : ready)
        out.push_back(finish(e));
    return out;
}

int run_tail(const tail_options &options)
{
    spool_tail tail(options);
    for (const std::string &line : tail.start())
        printf("%s\n", line.c_str());
    fflush(stdout);
    for (;;) {
        timespec ts{0, TAIL_POLL_MS * 1000000L};
        nanosleep(&ts, nullptr);
        std::vector<std::string> notices;
        std::vector<std::string> lines = tail.poll(&notices);
        for (const std::string &n : notices)
            fprintf(stderr, "clt-netctl: %s\n", n.c_str());
        for (const std::string &line : lines)
            printf("%s\n", line.c_str());
        if (fflush(stdout) != 0 || ferror(stdout))
            return 1;
    }
}
