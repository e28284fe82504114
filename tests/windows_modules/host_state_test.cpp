/*
 * host_state_test.cpp - the host-state stand-in as a Windows DLL: the
 * machine id is the registry's MachineGuid, host_ip one of the addresses
 * of ip_list, every address a dotted non-loopback IPv4 one; the overrides
 * of host_state.ini win, and seq_id counts up.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "clt_net/log_ctm_header.h"
#include "tests/windows_modules/standin_util.h"

namespace {

std::string machine_guid()
{
    wchar_t value[128];
    // RegGetValueW takes the size in bytes, not characters: 256 for these 128 wchar_t. With
    // RRF_RT_REG_SZ it accepts only a string and ends it with a null.
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return "";
    return utf8(value);
}

class HostState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dll_.loaded());
        header_ = dll_.fn<get_log_ctm_header_util_fn>("get_log_ctm_header_util");
        ASSERT_NE(header_, nullptr);
    }
    TestHome home_;
    StandIn dll_{"zel_host_state.3.dll"};
    get_log_ctm_header_util_fn header_ = nullptr;
};

TEST_F(HostState, FactsComeFromTheSystem)
{
    log_ctm_header h{};
    ASSERT_EQ(header_(&h), 0);
    // machine_guid() gives "" on failure, so without this check two empty texts would pass as
    // equal below.
    EXPECT_FALSE(machine_guid().empty());
    EXPECT_EQ(std::string(h.host_uuid), machine_guid());
    EXPECT_TRUE(std::regex_match(h.time_text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << h.time_text;
    // A time in seconds since 1970 has ten digits and would fall short of this bound.
    EXPECT_GT(h.timestamp, 1600000000000ull);
    std::string list = h.ip_list;
    std::stringstream items(list);
    // A host without addresses is accepted when both texts are empty; the loop then makes no pass.
    // Otherwise one item must equal host_ip.
    bool ip_listed = list.empty() && std::string(h.host_ip).empty();
    for (std::string ip; std::getline(items, ip, ',');) {
        EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        ip_listed = ip_listed || ip == h.host_ip;
    }
    EXPECT_TRUE(ip_listed) << h.host_ip << " not in " << list;
    // Only the step between two calls is checked, not the value the count starts from.
    uint64_t first = h.seq_id;
    ASSERT_EQ(header_(&h), 0);
    EXPECT_EQ(h.seq_id, first + 1);
}

TEST_F(HostState, OverridesWin)
{
    home_.write("config/host_state.ini",
                "[host_state]\nhost_ip = 198.51.100.7\nhost_uuid = test-host\nip_list = 198.51.100.7,203.0.113.9\n");
    log_ctm_header h{};
    ASSERT_EQ(header_(&h), 0);
    EXPECT_STREQ(h.host_ip, "198.51.100.7");
    EXPECT_STREQ(h.host_uuid, "test-host");
    EXPECT_STREQ(h.ip_list, "198.51.100.7,203.0.113.9");
    // The DLL stays loaded and has already answered once, so this call must notice the changed
    // file.
    home_.write("config/host_state.ini", "[host_state]\nfail = 1\n");
    EXPECT_NE(header_(&h), 0);
}

} // namespace
