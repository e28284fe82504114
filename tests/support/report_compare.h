/*
 * report_compare.h - the reports of the end-to-end replay (tests/e2e/) in
 * a form both systems give alike: every member in its place and with its
 * value, but for the time of a report, which no two runs share, and the
 * facts of the reporting processes, which are the host's own (pid, guid,
 * path, md5, command line, user; the process tree beyond its shape).
 * Those are checked for what they must be and then replaced by a mark.
 * The Linux integration test and the Windows end-to-end run compare their
 * spools against one expected file, tests/e2e/reports.jsonl.
 */
#ifndef CLT_TESTS_SUPPORT_REPORT_COMPARE_H
#define CLT_TESTS_SUPPORT_REPORT_COMPARE_H

#include <stdint.h>

#include <string>
#include <vector>

/* A process of the run: the pid its events carry and the file name of its
 * executable ("sleep", "clt_sleeper.exe"). */
struct e2e_process {
    uint32_t pid;
    std::string file_name;
};

/* One spool line in the compared form: {"envelope":{...},"body":{...}} in
 * compact JSON, members in their order.  Time members become "T" (text)
 * or 0 (number); process_id becomes the process's letter ("A" for the
 * first of PROCESSES) or "?"; the other process facts become a mark that
 * says whether they were what they must be ("path ok" when the path ends
 * in the process's file name, "md5 ok" for 32 lowercase hex digits, and
 * so on); proc_trees becomes the member names of its first node.  A line
 * that is no report comes back as itself, marked. */
std::string e2e_normalise(const std::string &line, const std::vector<e2e_process> &processes);

/* The non-blank, non-comment lines of TEXT. */
std::vector<std::string> e2e_lines(const std::string &text);

/* The spool lines of both kinds in the compared form, kind 3 first, as
 * reports.jsonl holds them (its comment lines aside). */
std::vector<std::string> e2e_compared(const std::string &spool3, const std::string &spool5,
                                      const std::vector<e2e_process> &processes);

/* tests/e2e/replay.txt with {A}, {B}, ... replaced by the pids. */
std::string e2e_replay(const std::string &text, const std::vector<e2e_process> &processes);

#endif
