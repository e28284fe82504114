/*
 * ctl_tail.h - clt-netctl tail: following the spool files
 * var/spool/upload2mgr/3.jsonl and 5.jsonl like tail -F, one output line
 * per report.
 *
 * A spool_tail belongs to one thread.  start() gives the last reports
 * already there; every poll() gives what was appended since, following a
 * file that is replaced (rotation) or truncated, and waiting for one that
 * does not exist yet.  Reports come out in the order of their seq_id.  In
 * the readable form a connection is named from the DNS-query report of the
 * same event (same seq_id), which the agent writes right after it; a
 * connection whose name is not known yet is held back for one poll.
 */
#ifndef CLT_CTL_TAIL_H
#define CLT_CTL_TAIL_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct tail_options {
    std::string spool;     /* the spool folder */
    bool show3 = true;     /* connection and listening reports (3.jsonl) */
    bool show5 = true;     /* DNS-query reports (5.jsonl) */
    bool json = false;     /* the report as JSON instead of a readable line */
    long initial = 10;     /* reports shown by start() */
};

class spool_tail {
public:
    explicit spool_tail(const tail_options &options);
    ~spool_tail();
    spool_tail(const spool_tail &) = delete;
    spool_tail &operator=(const spool_tail &) = delete;

    /* The last options.initial reports already in the spool. */
    std::vector<std::string> start();
    /* The reports appended since the last call; notices (a file replaced
     * or truncated, a line that is no report) go to *notices. */
    std::vector<std::string> poll(std::vector<std::string> *notices);

private:
    struct followed {
        std::string name; /* "3.jsonl" */
        std::string path;
        bool shown = true; /* printed, or only read for the names */
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t offset = 0;
        std::string partial;
        bool skipping = false; /* inside a line too long to keep */
    };
    struct entry {
        uint64_t seq;
        std::string text;       /* the output line, or the raw line until named */
        bool waits_for_name;
        std::string raw;
    };

    /* Opens F's file from its start (a regular file only); its size, or -1. */
    off_t open_file(followed &f);
    void read_new(followed &f, std::vector<std::string> *lines, std::vector<std::string> *notices);
    void reopen_if_replaced(followed &f, std::vector<std::string> *notices);
    void take(const followed &f, const std::string &line, std::vector<entry> *out,
              std::vector<std::string> *notices);
    std::string finish(const entry &e);

    tail_options opt_;
    std::vector<followed> files_;
    std::map<uint64_t, std::string> names_; /* seq_id -> query_name */
    std::vector<entry> held_;
};

/* Runs the tail until the process is ended (or its output fails, 1). */
int run_tail(const tail_options &options);

#endif
