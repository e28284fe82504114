/*
 * ctl_top.h - clt-netctl top: the most active processes and destinations
 * of the spool's last minutes, once or refreshed like top.
 *
 * A process is an executable's name with its pid and user; its figures are
 * its connection and listening reports, the distinct destinations
 * (address:port) it connected to and the distinct DNS names its DNS
 * reports gave.  A destination's figures are its connection reports, the
 * distinct processes that made them and the name the DNS reports gave its
 * address last.
 */
#ifndef CLT_CTL_TOP_H
#define CLT_CTL_TOP_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

#include "agent/host/ctl_query.h"

struct top_options {
    std::string spool;
    long minutes = 10;      /* the window, unless filter.since is given */
    double delay = 0;       /* -d: seconds between refreshes; 0: once */
    long iterations = -1;   /* -n; -1: until interrupted (with -d) */
    bool json = false;
    size_t rows = 10;       /* of each table */
    query_filter filter;    /* --direction is refused: no listening set is kept */
};

struct top_process {
    std::string process, user;
    long long pid = 0;
    long reports = 0, destinations = 0, names = 0;
};

struct top_destination {
    std::string destination, name;
    long reports = 0, processes = 0;
};

struct top_summary {
    std::string since, until; /* the window, as record_time writes times */
    long reports = 0;
    std::vector<top_process> processes;         /* most active first */
    std::vector<top_destination> destinations;  /* most active first */
};

/* Reads the spool's reports in the window ending at NOW. */
top_summary top_read(const top_options &options, time_t now);

/* The tables as they fit WIDTH columns (80 at least), rows cut to
 * options.rows, names cut with '~'. */
std::string top_text(const top_summary &s, size_t rows, size_t width = 80);
/* One JSON object on one line. */
std::string top_json(const top_summary &s, size_t rows);

/* Prints the summary, again every delay seconds for the iterations asked;
 * 0, or 1 when the output fails. */
int run_top(const top_options &options);

#endif
