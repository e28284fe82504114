/*
 * config_readers_test.cpp - each reader of the agent's configuration uses
 * the value the table of keys says it uses (and so the value clt-netctl
 * config shows): for every key a reader here reads, a value that is
 * missing, empty, no number, just outside or at the edge of its range, or
 * no choice, goes into the file, and what the reader then does is held to
 * key_read.  The readers: the switch module's block, the host-state
 * module's header, the base library's log level.  (upload2mgr.ini:
 * upload_test.cpp, as the upload module stays loaded once loaded;
 * etw.ini: tests/modules; dns_client.ini: tests/platform; agent.ini:
 * tests/integration.)
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/host/config_keys.h"
#include "agent/tavbase/tavbase_reload.h"
#include "clt_net/log_ctm_header.h"
#include "clt_net/switch_block.h"
#include "tests/agent/module_handle.h"
#include "tests/support/config_values.h"
#include "tests/support/test_home.h"

namespace {

/* Every key of FILE in the table. */
std::vector<const config_key *> keys_of(const char *file)
{
    std::vector<const config_key *> out;
    for (size_t i = 0; i < k_config_key_count; i++)
        if (std::string(k_config_keys[i].file) == file)
            out.push_back(&k_config_keys[i]);
    return out;
}

TEST(ConfigReaders, TheSwitchModuleUsesWhatTheTableSays)
{
    TestHome home;
    home.remove("config/module_switch.ini");
    ModuleHandle mod(home, "zel_module_switch.1.so");
    auto *b = static_cast<switch_block *>(mod.symbol("g_ms_conf"));
    ASSERT_NE(b, nullptr) << dlerror();
    auto ld16 = [](int16_t &f) { return (long long)std::atomic_ref<int16_t>(f).load(std::memory_order_relaxed); };
    auto valid = [&] { return (long long)std::atomic_ref<uint16_t>(b->valid).load(std::memory_order_relaxed); };
    auto layout = [&] { return (long long)std::atomic_ref<int32_t>(b->layout).load(std::memory_order_relaxed); };
    const std::map<std::string, std::function<long long()>> field = {
        {"valid", valid}, {"layout", layout}, {"netinfo", [&] { return ld16(b->netinfo_a); }},
        {"dns", [&] { return ld16(b->dns_a); }}, {"etw", [&] { return ld16(b->etw_a); }}};
    auto reload = (void (*)(void))mod.symbol("module_switch_reload");
    ASSERT_NE(reload, nullptr);
    for (const config_key *k : keys_of("module_switch.ini")) {
        for (const auto &v : config_values_for(*k)) {
            SCOPED_TRACE(std::string(k->key) + " = " + config_shown(v));
            home.write("config/module_switch.ini", "[switch]\n" + config_line(k->key, v));
            reload();
            long long want = config_read(*k, v).number;
            /* The block keeps the bits of its field: 16 bits signed but for valid. */
            if (std::string(k->key) != "layout" && std::string(k->key) != "valid")
                want = (int16_t)want;
            EXPECT_EQ(field.at(k->key)(), want);
        }
    }
}

TEST(ConfigReaders, TheHostStateModuleUsesWhatTheTableSays)
{
    TestHome home;
    ModuleHandle mod(home, "zel_host_state.3.so");
    auto get = (get_log_ctm_header_util_fn)mod.symbol("get_log_ctm_header_util");
    ASSERT_NE(get, nullptr);
    int marker = 0;
    for (const config_key *k : keys_of("host_state.ini")) {
        const char *mark = std::string(k->key) == "ip_list" ? "host_uuid" : "ip_list";
        for (const auto &v : config_values_for(*k)) {
            SCOPED_TRACE(std::string(k->key) + " = " + config_shown(v));
            std::string m = "mark-" + std::to_string(++marker);
            home.write("config/host_state.ini", "[host_state]\n" + config_line(k->key, v) + config_line(mark, m));
            key_reading want = config_read(*k, v);
            log_ctm_header h{};
            if (std::string(k->key) == "fail") {
                /* The header fails while fail is 1, so the marker cannot be seen then. */
                ASSERT_TRUE(eventually([&] { return get(&h) == (want.number == 1 ? -1 : 0); }));
                if (want.number == 1)
                    continue;
                ASSERT_TRUE(eventually([&] { return get(&h) == 0 && std::string(h.ip_list) == m; }));
                continue;
            }
            ASSERT_TRUE(eventually([&] {
                return get(&h) == 0 && std::string(mark == std::string("ip_list") ? h.ip_list : h.host_uuid) == m;
            }));
            const char *got = std::string(k->key) == "host_ip" ? h.host_ip
                              : std::string(k->key) == "host_uuid" ? h.host_uuid
                                                                   : h.ip_list;
            if (want.taken)
                EXPECT_EQ(got, want.text);
        }
    }
}

TEST(ConfigReaders, TheLogLevelIsWhatTheTableSays)
{
    TestHome home;
    const config_key &k = config_key_of("log.ini", "log", "level");
    for (const auto &v : config_values_for(k)) {
        SCOPED_TRACE(config_shown(v));
        home.write("config/log.ini", "[log]\n" + config_line("level", v));
        EXPECT_EQ(tavbase_reload_log_level(nullptr), config_read(k, v).number);
    }
    home.remove("config/log.ini");
    EXPECT_EQ(tavbase_reload_log_level(nullptr), key_read(k, nullptr).number) << "no file";
    tavbase_reload_log_level(nullptr);
}

} // namespace
