/*
 * config_keys_test.cpp - the table of configuration keys against what
 * ships: every key of every file in conf/ (commented-out examples too) is
 * in the table and its shipped value is one the table takes; every file of
 * the table ships; the manual page describes every key of the table; and
 * the sentences that name a value not taken.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "agent/host/config_keys.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TEST(ConfigKeys, EveryShippedKeyIsInTheTableWithAValueItTakes)
{
    std::set<std::string> shipped_files;
    size_t keys_seen = 0;
    for (const auto &e : fs::directory_iterator(std::string(CLT_SOURCE_DIR) + "/conf")) {
        std::string file = e.path().filename().string();
        shipped_files.insert(file);
        std::istringstream in(read_all(e.path().string()));
        std::string section;
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            if (line.empty() || line[0] == ';' || line[0] == '#') {
                /* "; key = value" inside a section is a documented example. */
                std::string example = trim(line.empty() ? "" : line.substr(1));
                size_t eq = example.find(" = ");
                if (section.empty() || eq == std::string::npos || example.find(' ') != eq ||
                    example.find(' ', eq + 3) != std::string::npos)
                    continue;
                line = example;
            }
            if (line[0] == '[') {
                section = line.substr(1, line.find(']') - 1);
                continue;
            }
            size_t eq = line.find('=');
            ASSERT_NE(eq, std::string::npos) << file << ": " << line;
            std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            const config_key *k = find_config_key(file, section, key);
            ASSERT_NE(k, nullptr) << file << " [" << section << "] " << key << " is not in the table";
            EXPECT_EQ(key_problem(*k, key, value), "") << file << " ships a value its table does not take";
            keys_seen++;
        }
    }
    EXPECT_GT(keys_seen, 0u);
    for (size_t i = 0; i < k_config_key_count; i++)
        EXPECT_TRUE(shipped_files.count(k_config_keys[i].file))
            << k_config_keys[i].file << " is in the table but does not ship";
}

TEST(ConfigKeys, TheManualPageDescribesEveryKeyOfTheTableAndItsDefaultIsTaken)
{
    std::string page = read_all(std::string(CLT_SOURCE_DIR) + "/man/clt-net.ini.5.scd");
    for (size_t i = 0; i < k_config_key_count; i++) {
        const config_key &k = k_config_keys[i];
        std::string name = k.key;
        size_t item = name.find("_<i>");
        /* A list item is written "*black_process_*<_i_>". */
        std::string written = item == std::string::npos ? "*" + name + "*" : "*" + name.substr(0, item + 1) + "*<_i_>";
        EXPECT_NE(page.find(written), std::string::npos) << k.file << ": " << written;
        EXPECT_NE(page.find(std::string("# ") + k.file + ":"), std::string::npos) << k.file;
        if (*k.fallback)
            EXPECT_TRUE(key_accepts(k, k.fallback)) << k.file << ": " << name << " default " << k.fallback;
    }
}

TEST(ConfigKeys, ValuesNotTakenAreNamedWithTheRangeAndWhatIsUsed)
{
    const struct {
        const char *file, *section, *key, *value, *problem;
    } cases[] = {
        {"log.ini", "log", "level", "2", ""},
        {"log.ini", "log", "level", "debug", "log.ini [log] level = \"debug\" is not 0 to 3: 2 is used"},
        {"agent.ini", "agent", "init_interval", "0",
         "agent.ini [agent] init_interval = \"0\" is not 1 to 3600: 1 is used"},
        {"agent.ini", "agent", "init_interval", "99999",
         "agent.ini [agent] init_interval = \"99999\" is not 1 to 3600: 3600 is used"},
        {"agent.ini", "agent", "init_interval", "ten",
         "agent.ini [agent] init_interval = \"ten\" is not 1 to 3600: 10 is used"},
        {"clt_net.ini", "hash_conf", "net_cnt_hash_capacity", "abc",
         "clt_net.ini [hash_conf] net_cnt_hash_capacity = \"abc\" is not 10 to 4096: the module ignores it and "
         "keeps its previous value (1024 at a first start)"},
        {"clt_net.ini", "hash_conf", "upl_time_interval", "5",
         "clt_net.ini [hash_conf] upl_time_interval = \"5\" is not 10 to 86400: the module ignores it and keeps "
         "its previous value (600 at a first start)"},
        {"clt_net.ini", "black_process", "black_process_3", "chrome.exe", ""},
        {"clt_net.ini", "hash_conf", "upl_time_interval", "600s", ""},
        {"etw.ini", "capture", "source", "ebpff",
         "etw.ini [capture] source = \"ebpff\" is not auto, ebpf, netlink or replay: capture does not start "
         "(clt-netctl status says why)"},
        {"etw.ini", "capture", "poll_ms", "5",
         "etw.ini [capture] poll_ms = \"5\" is not 10 to 60000: capture does not start (clt-netctl status says "
         "why)"},
        {"upload2mgr.ini", "spool", "max_bytes", "100",
         "upload2mgr.ini [spool] max_bytes = \"100\" is not 65536 or more: 268435456 is used"},
        {"upload2mgr.ini", "spool", "max_age", "-1",
         "upload2mgr.ini [spool] max_age = \"-1\" is not 0 to 315360000: 604800 is used"},
        {"dns_client.ini", "dns_client", "live", "yes",
         "dns_client.ini [dns_client] live = \"yes\" is not 0 or 1: 1 is used"},
        {"upload2mgr.ini", "collector", "port", "syslog",
         "upload2mgr.ini [collector] port = \"syslog\" is not 1 to 65535: 514 is used (6514 with tls = 1)"},
        {"etw.ini", "capture", "accept_owner", "exact",
         "etw.ini [capture] accept_owner = \"exact\" is not auto, syscall or listener: capture does not start "
         "(clt-netctl status says why)"},
        {"etw.ini", "capture", "poll_ms", "", ""},
        {"etw.ini", "capture", "follow", "",
         "etw.ini [capture] follow = \"\" is not 0 or 1: capture does not start (clt-netctl status says why)"},
        {"module_switch.ini", "switch", "netinfo", "65537",
         "module_switch.ini [switch] netinfo = \"65537\" is not 0 to 65535: 1 is used (its leading number, kept as "
         "16 bits)"},
        {"module_switch.ini", "switch", "layout", "2x",
         "module_switch.ini [switch] layout = \"2x\" is not -2147483648 to 2147483647: 2 is used (its leading "
         "number, kept as 32 bits)"},
    };
    for (const auto &c : cases) {
        const config_key *k = find_config_key(c.file, c.section, c.key);
        ASSERT_NE(k, nullptr) << c.key;
        EXPECT_EQ(key_problem(*k, c.key, c.value), c.problem) << c.key << " = " << c.value;
    }
    EXPECT_EQ(find_config_key("clt_net.ini", "black_process", "black_process_"), nullptr);
    EXPECT_EQ(find_config_key("clt_net.ini", "black_process", "black_process_x"), nullptr);
    EXPECT_EQ(find_config_key("etw.ini", "capture", "sources"), nullptr);
}

/* What a reader uses: the file's value when taken, else what the key's
 * rule gives; an empty value is the default where the key reads it as
 * missing. */
TEST(ConfigKeys, TheReadGivesTheValueUsedAndWhetherTheFilesWasTaken)
{
    const struct {
        const char *file, *section, *key, *value; /* value null: missing */
        const char *used;
        bool taken, refused;
    } cases[] = {
        {"agent.ini", "agent", "init_interval", nullptr, "10", false, false},
        {"agent.ini", "agent", "init_interval", "30", "30", true, false},
        {"agent.ini", "agent", "init_interval", "0", "1", false, false},
        {"agent.ini", "agent", "init_interval", "4000", "3600", false, false},
        {"agent.ini", "agent", "init_interval", "+5", "10", false, false},
        {"agent.ini", "agent", "init_interval", "", "10", false, false},
        {"agent.ini", "agent", "init_interval", "99999999999999999999", "10", false, false},
        {"log.ini", "log", "level", "-1", "2", false, false},
        {"etw.ini", "capture", "poll_ms", "", "200", false, false},
        {"etw.ini", "capture", "poll_ms", "9", "200", false, true},
        {"etw.ini", "capture", "source", "netlink", "netlink", true, false},
        {"etw.ini", "capture", "source", "ebpff", "auto", false, true},
        {"etw.ini", "capture", "follow", "", "0", false, true},
        {"etw.ini", "capture", "replay_file", "", "var/cache/replay.txt", false, false},
        {"cap_process.ini", "cap_process", "feed", "fast", "auto", false, false},
        {"host_state.ini", "host_state", "host_uuid", "", "", true, false},
        {"host_state.ini", "host_state", "fail", "1x", "0", false, false},
        {"module_switch.ini", "switch", "netinfo", "", "0", true, false},
        {"module_switch.ini", "switch", "netinfo", "256", "256", true, false},
        {"module_switch.ini", "switch", "netinfo", "65537", "1", true, false},
        {"module_switch.ini", "switch", "netinfo", "-1", "65535", true, false},
        {"module_switch.ini", "switch", "netinfo", "3 apples", "3", true, false},
        {"module_switch.ini", "switch", "layout", "2147483648", "-2147483648", true, false},
        {"upload2mgr.ini", "spool", "max_bytes", "", "268435456", false, false},
        {"upload2mgr.ini", "collector", "port", "syslog", "514", false, false},
        {"upload2mgr.ini", "collector", "retry_max_ms", "", "10000", false, false},
        {"upload2mgr.ini", "upload", "result", "-2", "-2", true, false},
        {"dns_client.ini", "dns_client", "ttl_floor", "86401", "60", false, false},
        /* The module's own rule: the leading number, as strtol reads it. */
        {"clt_net.ini", "hash_conf", "upl_time_interval", "600s", "600", true, false},
        {"clt_net.ini", "hash_conf", "upl_time_interval", "99999999999", "600", false, false},
        {"clt_net.ini", "hash_conf", "net_cnt_hash_capacity", "abc", "1024", false, false},
        {"clt_net.ini", "black_process", "cnt", "5x", "5", true, false},
        {"clt_net.ini", "black_process", "cnt", "abc", "0", true, false},
        {"clt_net.ini", "white_process", "cnt", "200", "100", false, false},
        {"clt_net.ini", "white_process", "cnt", "-3", "0", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.key + " = " + (c.value ? c.value : "(missing)"));
        key_reading r = key_read(config_key_of(c.file, c.section, c.key), c.value);
        EXPECT_EQ(r.text, c.used);
        EXPECT_EQ(r.taken, c.taken);
        EXPECT_EQ(r.refused, c.refused);
        long long n = 0;
        if (key_number(c.used, &n))
            EXPECT_EQ(r.number, n);
    }
}

} // namespace
