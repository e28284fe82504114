/*
 * ctl_tail.h - clt-netctl tail: the reports of the spool
 * var/spool/upload2mgr/ (3.jsonl and 5.jsonl with their rotated segments,
 * ctl_spool.h) that pass the filters (ctl_query.h), one output line per
 * report; with follow, what is appended after, like tail -F.
 *
 * A spool_tail belongs to one thread.  start() gives the last reports
 * already there, read from every segment; every poll() gives what was
 * appended to the active files since, following a file that is replaced
 * (rotation) or truncated, and waiting for one that does not exist yet.
 * Reports come out in the order of their seq_id.  In the readable form a
 * connection is named from the DNS-query report of the same event (same
 * seq_id), which the agent writes right after it; a connection whose name
 * is not known yet is held back for one poll.  Its direction is drawn from
 * the listening reports read so far (direction_of).
 */
#ifndef CLT_CTL_TAIL_H
#define CLT_CTL_TAIL_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "agent/host/ctl_format.h"
#include "agent/host/ctl_query.h"
#include "agent/host/ctl_os.h"

struct tail_options {
    std::string spool;     /* the spool folder */
    bool show3 = true;     /* connection and listening reports (3.jsonl) */
    bool show5 = true;     /* DNS-query reports (5.jsonl) */
    bool json = false;     /* the report as JSON instead of a readable line */
    long initial = 10;     /* reports shown by start(); -1: all that pass */
    bool follow = false;   /* run_tail goes on after start() */
    query_filter filter;
    line_arrows arrows = k_arrows_utf8;
    port_range ephemeral;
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
        file_identity id; /* of the open file, to tell a replacement */
        off_t offset = 0;
        std::string partial;
        bool skipping = false; /* inside a line too long to keep */
    };
    struct entry {
        uint64_t seq;
        report_fields r;
        std::string json;       /* the --json form */
        bool waits_for_name;
        std::string name;       /* a connection's DNS name, once known */
    };
    /* The DNS names of the last TAIL_NAMES_MAX events, each in the slot
     * of its seq_id modulo their number: kept without an allocation per
     * line. */
    struct name_slot {
        uint64_t seq = UINT64_MAX;
        std::string name;
    };

    /* Opens F's file from its start (a regular file only); its size, or -1. */
    off_t open_file(followed &f);
    void read_new(followed &f, std::vector<std::string> *lines, std::vector<std::string> *notices);
    void reopen_if_replaced(followed &f, std::vector<std::string> *notices);
    /* The report of LINE (of F's file, its seq_id SEQ) when it is to be
     * shown; notes its DNS name (unless NAMED: the merge peeked it) and its
     * listening socket either way. */
    bool take(const followed &f, const char *line, size_t len, uint64_t seq, bool named, entry *out);
    std::string finish(const entry &e);
    /* Every segment, merged by seq_id, into the last options.initial entries
     * (all of them with -1, printed as they pass when PRINT); the active
     * files are then followed from where this read ended. */
    std::vector<entry> scan(bool print);
    /* Keeps the DNS name of a 5.jsonl line for the connection of its seq_id. */
    void remember_dns_name(std::string_view line, uint64_t seq);
    void listening_prepass();

    tail_options opt_;
    std::vector<followed> files_;
    std::vector<name_slot> names_;
    const std::string *name_of(uint64_t seq) const;
    std::vector<entry> held_;
    listening_set listening_;
    /* The direction is known for the filter only once every listening
     * report was read: then the listening reports are read first. */
    bool direction_first_ = false;
    std::vector<std::string> needles_;
    std::vector<std::string> scan_notices_;

    friend int run_tail(const tail_options &options);
};

/* Prints what start() finds, then, with follow, what poll() finds until
 * the process is ended or its output fails (1).  0 when it ends. */
int run_tail(const tail_options &options);

#endif
