/*
 * test_spool_recovery.cpp - one agent per installation, and a spool that a
 * killed agent never leaves torn: a second agent is refused while the first
 * goes on answering (its socket deleted or not), and twenty SIGKILLs at
 * random moments of a flood of 33 KB reports leave every line of every
 * segment a JSON text of its own.
 *
 * The large reports come from a chain of sixteen processes, each a copy of
 * sleep(1) at a long path with a long argument, whose deepest member is the
 * replayed connections' process: each report carries all sixteen.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "tests/support/agent_process.h"

namespace fs = std::filesystem;

namespace {

const char *const kSpoolDir = "var/spool/upload2mgr";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

/* clt-netctl status's exit code once capture runs (healthy), a moment
 * after the agent answers; polled up to 20 s. */
int healthy_status(AgentProcess &agent)
{
    int rc = agent.ctl({"status"}).exit_code;
    for (int i = 0; i < 100 && rc != 0; i++) {
        usleep(200000);
        rc = agent.ctl({"status"}).exit_code;
    }
    return rc;
}

/* Runs the agent binary once more on HOME, to its end (bounded). */
RunResult second_agent(AgentProcess &first)
{
    return run_program({first.home().bin() + "/clt-net-agent", "--home", first.home().bin()}, 15000);
}

class OneAgent : public ::testing::Test {
protected:
    AgentProcess agent;
    void SetUp() override
    {
        agent.home().write_replay_config();
        ASSERT_TRUE(agent.start()) << agent.output();
    }
};

/* Refused with the first one's pid and status 1, whether or not the socket
 * is still there; the first keeps its socket and answers. */
TEST_F(OneAgent, SecondAgentIsRefusedAndTheFirstStillAnswers)
{
    const std::string pid = "(pid " + std::to_string(agent.pid()) + ")";
    for (bool socket_deleted : {false, true}) {
        SCOPED_TRACE(socket_deleted ? "the socket deleted first" : "the socket in place");
        if (socket_deleted) {
            ASSERT_EQ(unlink(agent.home().path("var/run/ipc.sock").c_str()), 0);
        }
        RunResult second = second_agent(agent);
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_NE(second.err.find("another agent " + pid + " runs on"), std::string::npos) << second.err;
        if (!socket_deleted) {
            EXPECT_EQ(healthy_status(agent), 0) << "the first one still answers";
        }
    }
    struct stat st;
    EXPECT_NE(lstat(agent.home().path("var/run/ipc.sock").c_str(), &st), 0)
        << "the second agent made no socket of its own";
    EXPECT_EQ(agent.stop(), 0);
    /* The lock went with the first: a new agent starts at once. */
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(healthy_status(agent), 0);
}

/* A chain of processes with long paths and command lines, the deepest one's
 * pid in leaf; killed as a group by the destructor. */
class ProcessChain {
public:
    ProcessChain(const std::string &dir, int depth)
    {
        std::string long_dir = dir;
        for (int i = 0; i < 4; i++)
            long_dir += "/" + std::string(200, (char)('a' + i));
        fs::create_directories(long_dir);
        exe_ = long_dir + "/sleep";
        fs::copy_file("/bin/sleep", exe_, fs::copy_options::overwrite_existing);
        chmod(exe_.c_str(), 0700);
        std::string arg = "0." + std::string(990, '0'); /* sleep adds it to the 600 */
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const char *argv[] = {exe_.c_str(), "600", arg.c_str(), nullptr};
        top_ = fork();
        if (top_ == 0) {
            setpgid(0, 0);
            close(fds[0]);
            for (int i = 1; i < depth; i++) {
                pid_t child = fork();
                if (child != 0) {
                    execv(argv[0], (char *const *)argv);
                    _exit(127);
                }
            }
            pid_t me = getpid();
            ssize_t w = write(fds[1], &me, sizeof me);
            (void)w;
            close(fds[1]);
            execv(argv[0], (char *const *)argv);
            _exit(127);
        }
        close(fds[1]);
        if (top_ > 0 && read(fds[0], &leaf, sizeof leaf) != (ssize_t)sizeof leaf)
            leaf = -1;
        close(fds[0]);
        /* Every member runs sleep before a report is asked for. */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~ProcessChain()
    {
        if (top_ > 0) {
            kill(-top_, SIGKILL);
            waitpid(top_, nullptr, 0);
        }
    }
    pid_t leaf = -1;

private:
    std::string exe_;
    pid_t top_ = -1;
};

/* Every file of the spool folder that is a segment. */
std::vector<std::string> segment_files(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename();
        if (name.find(".jsonl") != std::string::npos)
            out.push_back(e.path());
    }
    return out;
}

TEST(SpoolRecovery, KilledDuringAFloodOfLargeReportsNoLineIsTorn)
{
    AgentProcess agent;
    TestHome &home = agent.home();
    home.write_replay_config();
    /* Segments small enough that the flood rotates through several. */
    home.write("config/upload2mgr.ini", "[upload]\n[spool]\nsegment_bytes = 4194304\nmin_free_bytes = 0\n");
    ProcessChain chain(home.path("chain"), 16);
    ASSERT_GT(chain.leaf, 0);
    std::string replay;
    for (int i = 0; i < 20000; i++)
        replay += "net 0 " + std::to_string(chain.leaf) + " 192.168.77.20 " + std::to_string(10000 + i % 50000) +
                  " 10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + " 443 0\n";
    home.write("var/cache/replay.txt", replay);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_ms(20, 400);
    /* Each round waits some 5 s for the module to enable capture; CI runs a
     * few, CLT_SPOOL_KILLS=20 the full count. */
    const char *env = getenv("CLT_SPOOL_KILLS");
    const int kills = env ? std::max(1, atoi(env)) : 3;
    for (int k = 0; k < kills; k++) {
        ASSERT_TRUE(agent.start(20000)) << agent.output();
        bool capturing = false;
        for (int i = 0; i < 300 && !capturing; i++) {
            capturing = count_of(agent.module_log(), "etw switch change, old: 0, new: 1") > (size_t)k;
            if (!capturing)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(capturing) << agent.module_log();
        std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
        kill(agent.pid(), SIGKILL);
        agent.stop(); /* reaps it */
    }
    ASSERT_TRUE(agent.start(20000)) << agent.output();
    EXPECT_EQ(agent.stop(), 0);

    size_t lines = 0, bytes = 0;
    for (const std::string &path : segment_files(home.path(kSpoolDir))) {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(text.empty() || text.back() == '\n') << path << " ends in a fragment";
        std::istringstream lines_in(text);
        for (std::string line; std::getline(lines_in, line);) {
            const char *end = nullptr;
            cJSON *json = cJSON_ParseWithOpts(line.c_str(), &end, 1);
            ASSERT_NE(json, nullptr) << path << " line " << lines << " is no JSON: " << line.substr(0, 200);
            cJSON_Delete(json);
            lines++;
            bytes += line.size() + 1;
        }
    }
    ASSERT_GT(lines, 0u);
    size_t cuts = count_of(agent.output(), "cut the unfinished report");
    printf("%d kills: %zu reports of %zu bytes on average in the spool, %zu fragments cut at start\n", kills,
           lines, bytes / lines, cuts);
    EXPECT_GT(bytes / lines, 30000u) << "the reports are not as large as meant";
}

} // namespace
