/*
 * agent_process.h - the staged agent as a child process of a test.
 *
 * An AgentProcess owns a TestHome.  The test writes config files into it,
 * then start()s bin/clt-net-agent --home <home>/bin with its stdout and
 * stderr in <home>/agent.out.  ctl() runs clt-netctl against it; the wait_*
 * helpers poll with a bound and report whether the condition came true.  The
 * destructor stops the agent with SIGTERM, and SIGKILL if it does not end
 * within the bound.
 */
#ifndef CLT_AGENT_PROCESS_H
#define CLT_AGENT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/test_home.h"

struct CtlResult {
    int exit_code = -1; /* clt-netctl's exit status; -1 when it did not end normally */
    std::string output; /* its stdout */
};

/* A program run to its end: exit status (-1: it did not end normally, or
 * was killed at the bound), standard output and standard error apart. */
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
/* Runs ARGV (argv[0] a path) with the environment of this process,
 * bounded by timeout_ms (then SIGKILL). */
RunResult run_program(const std::vector<std::string> &argv, int timeout_ms = 15000);

/* A program left running with its standard output in a pipe (standard
 * error goes to this process's), for the commands that follow files.  The
 * destructor kills it. */
class ChildOutput {
public:
    explicit ChildOutput(const std::vector<std::string> &argv);
    ~ChildOutput();
    ChildOutput(const ChildOutput &) = delete;
    ChildOutput &operator=(const ChildOutput &) = delete;
    bool running() const { return pid_ > 0; }
    /* Reads until the output so far contains TEXT, up to timeout_ms. */
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    const std::string &output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

class AgentProcess {
public:
    AgentProcess() = default;
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    TestHome &home() { return home_; }

    /* Starts the agent and waits (up to timeout_ms) until its IPC socket
     * answers.  False when it did not come up; the reason is in output(). */
    bool start(int timeout_ms = 10000);
    /* The same with bin/clt-net-agent ARGS instead of --home <home>/bin. */
    bool start_with(const std::vector<std::string> &args, int timeout_ms = 10000);
    /* SIGTERM, then SIGKILL after timeout_ms.  The agent's exit status, or
     * -1 when it had to be killed or was not running. */
    int stop(int timeout_ms = 10000);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    /* Runs bin/clt-netctl --home <home>/bin ARGS..., bounded by timeout_ms. */
    CtlResult ctl(const std::vector<std::string> &args, int timeout_ms = 15000);
    /* Runs bin/clt-netctl ARGS... as given (no --home added). */
    RunResult ctl_raw(const std::vector<std::string> &args, int timeout_ms = 15000);

    /* True once home/RELATIVE contains TEXT, polling up to timeout_ms. */
    bool wait_for_text(const std::string &relative, const std::string &text,
                       int timeout_ms = 10000);
    /* True once home/RELATIVE has at least LINES complete lines. */
    bool wait_for_lines(const std::string &relative, size_t lines, int timeout_ms = 10000);
    /* The same for the module's log. */
    bool wait_for_log(const std::string &text, int timeout_ms = 10000);

    /* The module's log (var/log/agent/clt_net/clt_net.log). */
    std::string module_log() const;
    /* What the agent wrote on stdout and stderr. */
    std::string output() const;

    static constexpr const char *kLogFile = "var/log/agent/clt_net/clt_net.log";
    static constexpr const char *kOutputFile = "agent.out";

private:
    TestHome home_;
    pid_t pid_ = -1;
};

#endif
