/*
 * ctl_spool.h - reading a kind's spool segments in order for clt-netctl
 * tail and top: every K.jsonl.NNNNNNNNNN (rotated, ten digits) in
 * ascending number, then the active K.jsonl.
 *
 * A segment_reader belongs to one thread.  Segments are listed once, when
 * it is made; one that is gone by the time it is opened (removed for room)
 * is skipped.  The active file may still grow: what it holds past its last
 * newline is left for a follower, whose starting place active() tells.
 */
#ifndef CLT_CTL_SPOOL_H
#define CLT_CTL_SPOOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* A line longer than this (the upload module refuses reports over 1 MiB)
 * is skipped whole. */
constexpr size_t SPOOL_LINE_MAX = 4 * 1024 * 1024;

/* The segment names of KIND ("3") in DIR in reading order. */
std::vector<std::string> spool_segment_names(const std::string &dir, const std::string &kind);

class segment_reader {
public:
    /* Rotated segments last written before MODIFIED_SINCE (seconds since
     * the epoch; 0: none) hold nothing newer and are left out. */
    segment_reader(const std::string &dir, const std::string &kind, int64_t modified_since = 0);
    ~segment_reader();
    segment_reader(const segment_reader &) = delete;
    segment_reader &operator=(const segment_reader &) = delete;

    /* The next complete line, without its newline; valid until the next
     * call.  False once every segment is read. */
    bool next(const char **line, size_t *len);

    /* The active file as it was read: whether it was there, its identity
     * and where its last complete line ended. */
    struct position {
        bool found = false;
        uint64_t dev = 0, ino = 0;
        int64_t offset = 0;
    };
    const position &active() const { return active_; }
    /* Lines skipped for their length. */
    size_t skipped() const { return skipped_; }

private:
    bool open_next();
    bool fill();

    std::string dir_;
    int64_t modified_since_;
    std::vector<std::string> names_;
    size_t next_name_ = 0;
    bool reading_active_ = false;
    int fd_ = -1;
    int64_t consumed_ = 0; /* bytes of the open file before buf_[begin_] */
    std::vector<char> buf_;
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
    position active_;
    size_t skipped_ = 0;
};

#endif
