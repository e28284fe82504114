/*
 * compare_main.cpp - clt_e2e_compare.exe, the last step of the Windows
 * end-to-end run (wine_e2e.sh): the reports an agent installation spooled,
 * in the form of tests/support/report_compare.h, against the expected
 * ones, line by line.
 *
 *   clt_e2e_compare EXPECTED ROOT PID_A NAME_A [PID_B NAME_B ...]
 *
 * ROOT is the installation, NAME the file name of process A's executable.
 * Exit status 0 when every line matches, 1 otherwise (each difference
 * printed), 2 for a usage error.
 */
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/report_compare.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5 || (argc - 3) % 2 != 0) {
        fprintf(stderr, "usage: clt_e2e_compare EXPECTED ROOT PID_A NAME_A [PID_B NAME_B ...]\n");
        return 2;
    }
    std::vector<e2e_process> processes;
    for (int i = 3; i + 1 < argc; i += 2)
        processes.push_back({(uint32_t)strtoul(argv[i], nullptr, 10), argv[i + 1]});
    std::string root = argv[2];
    std::vector<std::string> got = e2e_compared(read_file(root + "/var/spool/upload2mgr/3.jsonl"),
                                                read_file(root + "/var/spool/upload2mgr/5.jsonl"), processes);
    std::vector<std::string> want = e2e_lines(read_file(argv[1]));
    int differences = 0;
    for (size_t i = 0; i < want.size() || i < got.size(); i++) {
        const std::string &w = i < want.size() ? want[i] : std::string("(no line)");
        const std::string &g = i < got.size() ? got[i] : std::string("(no line)");
        if (w == g)
            continue;
        differences++;
        printf("report %zu differs:\n  expected %s\n  got      %s\n", i + 1, w.c_str(), g.c_str());
    }
    printf("%zu reports compared, %d differ\n", want.size() > got.size() ? want.size() : got.size(), differences);
    return differences == 0 ? 0 : 1;
}
