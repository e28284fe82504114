/*
 * fuzz_dns_quiet_home.cpp - a scratch installation whose
 * config/dns_client.ini says live = 0, made the agent directory before the
 * listener's static start-up object runs (see fuzz_dns.h).  Constructors
 * with a priority run before every unprioritised static initialiser of the
 * program.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include "tests/fuzz/fuzz_support.h"

__attribute__((constructor(101))) static void fuzz_dns_quiet_home()
{
    const std::string &root = fuzz_scratch_dir();
    FUZZ_CHECK(mkdir((root + "/bin").c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir((root + "/config").c_str(), 0700) == 0);
    fuzz_write_file(root + "/config/dns_client.ini", "[dns_client]\nlive = 0\n");
    setenv("CLT_AGENT_HOME", (root + "/bin").c_str(), 1);
}
