/*
 * fuzz_dns_cache.cpp - the DNS client stand-in's cache file
 * (platform/linux/dns_client.cpp): the input is the file
 * (DNSAPI_CACHE_FILE), read as the module reads it, through the cache
 * list of DnsGetCacheDataTable and a DnsQuery_W for every entry listed.
 *
 * The file is re-read when its identity changes; two inputs written within
 * one tick of the file system's clock can look alike, so the inputs go to
 * two paths in turn, and another path is always read afresh.  Beside the
 * sanitizers' checks: the list always comes (the file is a readable
 * regular file), every entry listed answers its own query with records of
 * its type, and no more entries are listed than the file has lines.
 */
#include <stdlib.h>

#include <string>

#include "platform/dns_cache_internal.h"
#include "tests/fuzz/fuzz_dns.h"

namespace {

std::string g_paths[2];
unsigned g_turn = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_paths[0] = fuzz_scratch_dir() + "/dns_cache_a.txt";
    g_paths[1] = fuzz_scratch_dir() + "/dns_cache_b.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = g_paths[g_turn++ % 2];
    fuzz_write_file(path, data, size);
    setenv("DNSAPI_CACHE_FILE", path.c_str(), 1);
    size_t lines = 1;
    for (size_t i = 0; i < size; i++)
        lines += data[i] == '\n';
    size_t listed = fuzz_dns_list_and_query();
    FUZZ_CHECK(listed <= lines);
    FUZZ_CHECK(listed <= kDnsCacheMaxFileRecords);
    return 0;
}
