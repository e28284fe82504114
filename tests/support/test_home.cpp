/*
 * test_home.cpp - a throw-away agent installation (test_home.h); what it
 * asks of the system is in test_os.h.
 */
#include "tests/support/test_home.h"

#include "agent/tavbase/tavbase_test.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_os.h"

namespace fs = std::filesystem;

std::string staged_agent_dir() { return CLT_STAGED_AGENT; }

TestHome::TestHome()
{
    root_ = test_make_temp_dir("clt_home_");
    /* bin/ is a real folder of links, so that "@/.." stays inside root_. */
    fs::create_directories(root_ + "/bin");
    for (const auto &entry : fs::directory_iterator(staged_agent_dir() + "/bin"))
        test_link_staged(entry.path().string(), root_ + "/bin/" + entry.path().filename().string());
    for (const char *dir : {"config", "var/log/agent/clt_net", "var/spool/upload2mgr", "var/run",
                            "var/cache"})
        fs::create_directories(root_ + "/" + dir);
    /* The shipped defaults, not the staged copy: a user may have edited
     * that one, and staging keeps such edits. */
    for (const auto &entry : fs::directory_iterator(std::string(CLT_SOURCE_DIR) + "/conf"))
        if (entry.path().extension() == ".ini")
            fs::copy_file(entry.path(), root_ + "/config/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
    write("var/cache/dns_cache.txt", "");
    had_home_ = test_get_env("CLT_AGENT_HOME", &saved_home_);
    test_set_env("CLT_AGENT_HOME", bin());
}

TestHome::~TestHome()
{
    if (had_home_)
        test_set_env("CLT_AGENT_HOME", saved_home_);
    else
        test_unset_env("CLT_AGENT_HOME");
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TestHome::write(const std::string &relative, const std::string &text) const
{
    fs::path p = root_ + "/" + relative;
    fs::create_directories(p.parent_path());
    /* Replace rather than rewrite in place: readers watching the file by
     * its modification time must see a whole file. */
    std::string tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    test_replace_file(tmp, p.string());
    /* The stand-ins that look at their settings only now and then look
     * again at the next call: a test expects its change to count at once. */
    tavbase_test_forget_file_looks();
}

void TestHome::append(const std::string &relative, const std::string &text) const
{
    fs::path p = root_ + "/" + relative;
    fs::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << text;
    }
    tavbase_test_forget_file_looks();
}

std::string TestHome::read(const std::string &relative) const
{
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TestHome::write_replay_config() const
{
    write("config/etw.ini", "[capture]\nsource = replay\nreplay_file = var/cache/replay.txt\nfollow = 1\n");
    write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
    write("config/agent.ini", "[agent]\ninit_interval = 1\n");
    write("var/cache/replay.txt", "");
}

void TestHome::remove(const std::string &relative) const
{
    std::error_code ec;
    fs::remove(root_ + "/" + relative, ec);
    tavbase_test_forget_file_looks();
}

void TestHome::hide_module(const std::string &name) const
{
    std::error_code ec;
    fs::rename(bin() + "/" + name, bin() + "/" + name + ".hidden", ec);
}

void TestHome::restore_module(const std::string &name) const
{
    std::error_code ec;
    fs::rename(bin() + "/" + name + ".hidden", bin() + "/" + name, ec);
}
