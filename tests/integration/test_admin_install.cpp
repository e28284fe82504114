/*
 * test_admin_install.cpp - the agent as it is installed and documented:
 * `cmake --install` lays out exactly the tree the systemd unit runs, never
 * overwrites a config file already there, and the installed agent starts
 * with the unit's command line; staging keeps an edited config the same
 * way; the manual pages are clean roff and describe every report member
 * and every configuration key.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"

namespace fs = std::filesystem;

namespace {

// The build tree is taken as the parent of the staged agent's folder, and both the install and the
// manual page tests start from it. staged_agent_dir() must come without a trailing slash, because
// parent_path() would then only strip the slash and give back the staged folder itself.
std::string build_dir()
{
    return fs::path(staged_agent_dir()).parent_path().string();
}

// A file that is missing or cannot be opened reads as empty text rather than as an error, so a
// test that expects text fails on the comparison. Binary mode keeps the bytes as they are on disk.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement; the
    // programs the tests run next see the whole text. Folders are not created: the parent must
    // exist already.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/* Every path under ROOT, relative, with a '/' after folders. */
std::set<std::string> tree(const std::string &root)
{
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        // is_directory() follows a symbolic link, so the second test is needed to list a link to a
        // folder without the slash. Files and folders thus stay distinct in the set: "bin/" is a
        // folder, "bin" would be a file or a link.
        out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
}

// Looks one level deep and returns bare names, so that the caller can put "bin/" or "config/"
// before them and compare with what tree() returns.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

RunResult install_into(const std::string &prefix)
{
    return run_program({"/usr/bin/env", "cmake", "--install", build_dir(), "--prefix", prefix}, 60000);
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp() replaces the six X in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/clt_inst_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    // Removes the whole tree with whatever the test put in it. The tests declare their TempDir
    // first, so it is destroyed last, after objects such as the running agent of the install test.
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

TEST(AdminInstall, LaysOutTheUnitsTreeAndNeverOverwritesConfig)
{
    TempDir tmp;
    const std::string prefix = tmp.path + "/opt/clt-net-agent";
    RunResult r = install_into(prefix);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // The comparison with tree() is for equality, so a stray file or folder fails it just as a
    // missing one does. Every folder on the way to a deeper one needs its own entry, as with
    // "var/", "var/log/" and "var/log/agent/".
    std::set<std::string> want = {"bin/", "config/", "var/", "var/log/", "var/log/agent/",
                                  "var/log/agent/clt_net/", "var/spool/", "var/spool/upload2mgr/",
                                  "var/run/", "var/cache/", "share/", "share/man/",
                                  "share/man/man5/", "share/man/man8/",
                                  "share/man/man5/clt-net-reports.5", "share/man/man5/clt-net.ini.5",
                                  "share/man/man8/clt-net-agent.8", "share/man/man8/clt-netctl.8"};
    /* bin/ holds what the staged agent's bin/ holds, config/ the shipped files. */
    for (const std::string &name : names_in(staged_agent_dir() + "/bin"))
        want.insert("bin/" + name);
    // The expected names are read from the source's conf folder, so a new default joins the
    // expected tree, and the comparison of contents below, without a change here.
    std::set<std::string> shipped = names_in(std::string(CLT_SOURCE_DIR) + "/conf");
    for (const std::string &name : shipped)
        want.insert("config/" + name);
    EXPECT_EQ(tree(prefix), want);
    for (const char *dir : {"var", "var/log/agent/clt_net", "var/spool/upload2mgr", "var/run", "var/cache"}) {
        struct stat st;
        ASSERT_EQ(stat((prefix + "/" + dir).c_str(), &st), 0) << dir;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 also
        // says that none of these is set: a sticky folder would give 01700 and fail.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    for (const std::string &name : shipped)
        EXPECT_EQ(read_file(prefix + "/config/" + name),
                  read_file(std::string(CLT_SOURCE_DIR) + "/conf/" + name)) << name;

    /* An edited file survives a second install; the new default goes beside it. */
    const std::string etw = prefix + "/config/etw.ini";
    const std::string edited = "[capture]\nsource = replay\nreplay_file = var/cache/replay.txt\nfollow = 1\n";
    // Two configuration files are edited and log.ini is left alone, so the second install meets
    // both cases. The edits stay in place for the agent started at the end, which runs with this
    // prefix as its home.
    write_file(etw, edited);
    write_file(prefix + "/config/dns_client.ini", "[dns_client]\nlive = 0\n");
    // Stands for a report still waiting in the spool; the second install must leave it there with
    // the same content.
    write_file(prefix + "/var/spool/upload2mgr/3.jsonl", "{}\n");
    r = install_into(prefix);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(etw), edited);
    EXPECT_EQ(read_file(etw + ".dist"), read_file(std::string(CLT_SOURCE_DIR) + "/conf/etw.ini"));
    EXPECT_NE(r.out.find("kept the edited " + etw), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(prefix + "/config/log.ini.dist")) << "unedited files get no .dist";
    EXPECT_EQ(read_file(prefix + "/var/spool/upload2mgr/3.jsonl"), "{}\n") << "var/ left alone";

    /* The unit's command line, with the root as --home. */
    std::vector<std::string> argv = {prefix + "/bin/clt-net-agent", "--home", prefix};
    ChildOutput agent(argv);
    RunResult status;
    // Up to 100 tries with 100 ms between them give the agent about 10 s to answer. The last
    // result is kept in status, so when time runs out the check after the loop fails and prints
    // what clt-netctl said.
    for (int i = 0; i < 100; i++) {
        // No root is passed here, unlike on the agent's command line. The "root:" line checked
        // below therefore shows that the installed clt-netctl works on the tree it was installed
        // in.
        status = run_program({prefix + "/bin/clt-netctl", "status"});
        if (status.exit_code == 0)
            break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
    // The line breaks on both sides pin the whole line, so a longer path that merely begins with
    // the prefix does not match.
    EXPECT_NE(status.out.find("\nroot: " + prefix + "\n"), std::string::npos) << status.out;
}

/* The shipped unit, pointed at an installed tree, passes systemd's own
 * check (its programs must exist and be executable there). */
TEST(AdminInstall, TheShippedUnitVerifiesAgainstAnInstalledTree)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir tmp;
    const std::string prefix = tmp.path + "/opt/clt-net-agent";
    RunResult r = install_into(prefix);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string unit = read_file(std::string(CLT_SOURCE_DIR) + "/dist/clt-net-agent.service");
    // These two settings are asserted on the text itself, before the paths are changed. A unit
    // file that could not be read comes back empty and stops the test here, before systemd-analyze
    // is given an empty unit.
    ASSERT_NE(unit.find("Type=notify\n"), std::string::npos);
    ASSERT_NE(unit.find("WatchdogSec="), std::string::npos);
    const std::string shipped_root = "/opt/clt-net-agent";
    // The search has to resume behind the inserted prefix, because the prefix itself ends in the
    // shipped root. That root has 18 characters and the prefix 38, with the root at offset 20
    // inside it; stepping on by 18 would find that inner copy, replace it again and never end.
    for (size_t at = 0; (at = unit.find(shipped_root, at)) != std::string::npos; at += prefix.size())
        unit.replace(at, shipped_root.size(), prefix);
    // The copy keeps the .service suffix, since systemd takes the type of a unit from its file
    // name.
    write_file(tmp.path + "/clt-net-agent.service", unit);
    r = run_program({"/usr/bin/systemd-analyze", "verify", tmp.path + "/clt-net-agent.service"}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(AdminInstall, StagingKeepsAnEditedConfigAndSaysSo)
{
    TempDir tmp;
    const std::string src = tmp.path + "/conf", dest = tmp.path + "/config", record = tmp.path + "/rec";
    fs::create_directories(src);
    write_file(src + "/a.ini", "a = 1\n");
    write_file(src + "/b.ini", "b = 1\n");
    // Runs the placing script by itself, with the same three paths each time, so a later call
    // finds the record left by an earlier one. The -D definitions must stand before -P, or the
    // script does not see them.
    auto place = [&] {
        return run_program({"/usr/bin/env", "cmake", "-DCLT_CONF_SRC=" + src, "-DCLT_CONF_DEST=" + dest,
                            "-DCLT_CONF_RECORD=" + record, "-P",
                            std::string(CLT_SOURCE_DIR) + "/cmake/place_config.cmake"});
    };
    // The destination folder does not exist yet, so this first run also has to create it.
    ASSERT_EQ(place().exit_code, 0);
    EXPECT_EQ(read_file(dest + "/a.ini"), "a = 1\n");

    write_file(dest + "/a.ini", "a = 20\n");  /* the user's edit */
    write_file(src + "/a.ini", "a = 2\n");    /* newer defaults */
    // Both defaults move on, but only a.ini was edited in the destination. There b.ini still says
    // "b = 1" and differs from the new default too, so a plain comparison could not tell it from
    // an edit; what sets it apart is that it is still what the first run placed.
    write_file(src + "/b.ini", "b = 2\n");
    RunResult r = place();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/a.ini"), "a = 20\n") << "edited: kept";
    EXPECT_EQ(read_file(dest + "/a.ini.dist"), "a = 2\n");
    EXPECT_NE(r.out.find("kept the edited " + dest + "/a.ini; the new default is beside it: " + dest +
                         "/a.ini.dist"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dest + "/b.ini"), "b = 2\n") << "untouched: updated";
    EXPECT_FALSE(fs::exists(dest + "/b.ini.dist"));

    /* Once the user takes the default, the .dist goes. */
    write_file(dest + "/a.ini", "a = 2\n");
    // The destination now equals the current default "a = 2", so nothing is left to offer beside
    // it.
    ASSERT_EQ(place().exit_code, 0);
    EXPECT_FALSE(fs::exists(dest + "/a.ini.dist"));
}

TEST(AdminInstall, StagingWithoutARecordTrustsTheDefaultsGitShipped)
{
    /* A tree staged before there was a record: a file equal to a default
     * that was once committed is no edit of the user's. */
    TempDir tmp;
    const std::string src = tmp.path + "/conf", dest = tmp.path + "/config";
    fs::create_directories(src);
    // The identity options let the commit work on a machine where git has no user set up. This
    // prefix reaches only the first git of a chain, which is why the later commands in the
    // argument repeat it. The path goes to the shell unquoted, so it must hold no blanks.
    auto git = [&](const std::string &args) {
        return run_program({"/bin/sh", "-c", "cd " + src + " && git -c user.name=t -c user.email=t@t " +
                                                 args + " >/dev/null 2>&1"}).exit_code;
    };
    write_file(src + "/a.ini", "a = 1\n");
    write_file(src + "/b.ini", "b = 1\n");
    ASSERT_EQ(git("init -q . && git -c user.name=t -c user.email=t@t add . && "
                  "git -c user.name=t -c user.email=t@t commit -qm one"), 0);
    fs::create_directories(dest);
    // Neither file equals the new default, and no record was ever written. The commit holds "a =
    // 1", so a.ini counts as untouched and is updated to "a = 2"; "b = 10" was never committed, so
    // b.ini is kept and gets a .dist.
    write_file(dest + "/a.ini", "a = 1\n");  /* as staged then */
    write_file(dest + "/b.ini", "b = 10\n"); /* edited */
    // The new defaults stay uncommitted: the history knows just the first version of each file,
    // and the working tree holds the version to be placed.
    write_file(src + "/a.ini", "a = 2\n");
    write_file(src + "/b.ini", "b = 2\n");
    RunResult r = run_program({"/usr/bin/env", "cmake", "-DCLT_CONF_SRC=" + src, "-DCLT_CONF_DEST=" + dest,
                               "-DCLT_CONF_RECORD=" + tmp.path + "/rec", "-P",
                               std::string(CLT_SOURCE_DIR) + "/cmake/place_config.cmake"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dest + "/a.ini"), "a = 2\n") << r.out;
    EXPECT_EQ(read_file(dest + "/b.ini"), "b = 10\n") << r.out;
    EXPECT_EQ(read_file(dest + "/b.ini.dist"), "b = 2\n");
}

/* ---- the manual pages ---------------------------------------------------- */

std::string man_page(const std::string &name)
{
    return build_dir() + "/man/" + name;
}

// The options after -P go to groff's terminal driver and turn off escape sequences, overstriking
// and underlining, so a word set in bold is still found by a plain search. The exit status is not
// looked at; a page that fails to render gives little or no text, and the searches then miss.
std::string rendered(const std::string &page)
{
    RunResult r = run_program({"/bin/sh", "-c", "groff -k -t -man -Tutf8 -P-cbou " + page});
    return r.out;
}

TEST(AdminManPages, AreCleanRoff)
{
    for (const char *page : {"clt-net-agent.8", "clt-netctl.8", "clt-net-reports.5", "clt-net.ini.5"}) {
        // -ww turns on all warnings and -z drops the formatted page. A warning does not change
        // groff's exit status, which is why standard error must be empty as well.
        RunResult r = run_program({"/bin/sh", "-c", "groff -k -ww -z -t -man -Tutf8 " + man_page(page)});
        EXPECT_EQ(r.exit_code, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_GT(rendered(man_page(page)).size(), 2000u) << page;
    }
}

TEST(AdminManPages, ReportsPageDescribesEveryMember)
{
    // The text is searched after formatting, so each entry below must appear on one output line
    // with exactly these characters; a phrase broken across two lines would not be found.
    std::string text = rendered(man_page("clt-net-reports.5"));
    /* Envelope, the three bodies and a tree node, as the module writes them. */
    for (const char *member :
         {"send_time", "send_timestamp", "host_uuid", "host_ip", "ip_list", "seq_id", "app_name",
          "message", "record_time", "record_timestamp", "event_id", "event_name", "process_id",
          "process_guid", "process_path", "process_md5", "process_cmd_line", "process_user",
          "protocol", "src_ip", "src_port", "dst_ip", "dst_port", "connect", "proc_trees",
          "query_name", "query_status", "query_results", "process_user_name", "process_app_type",
          "NETWORK_CONNECTION", "DNS_QUERY", "LISTENING", "dolk-windows",
          "jq -c '.message|fromjson'", "127.0.0.1", "UDP: the module reports TCP only",
          "IPv6 connections to or from ::1", "RFC 5952", "upl_time_interval",
          "catch_net_cnt_max"})
        EXPECT_NE(text.find(member), std::string::npos) << member;
}

TEST(AdminManPages, ConfigPageDescribesEveryShippedKey)
{
    std::string text = rendered(man_page("clt-net.ini.5"));
    // The keys come from the shipped files themselves, so a key added there without a description
    // in the page fails here with no change to the test.
    for (const auto &e : fs::directory_iterator(std::string(CLT_SOURCE_DIR) + "/conf")) {
        std::string file = e.path().filename().string();
        EXPECT_NE(text.find(file + ":"), std::string::npos) << file << " has no section";
        std::istringstream in(read_file(e.path().string()));
        for (std::string line; std::getline(in, line);) {
            // Only "key = value" with a blank on each side counts as a setting: "level = 2" gives
            // eq 5 and the key "level". Blank lines, ';' comments and section headings are passed
            // over.
            size_t eq = line.find(" = ");
            if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq);
            EXPECT_NE(text.find(key), std::string::npos) << file << ": " << key;
        }
    }
    /* Keys the shipped files leave out but a user may set. */
    for (const char *key : {"black_process_", "white_process_", "host_ip", "host_uuid", "fail",
                            "result", "poll_ms", "replay_file", "follow"})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}

} // namespace
