/*
 * agent_process.cpp - runs the staged agent and its client as child
 * processes of a test; see agent_process.h.
 */
#include "tests/support/agent_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

const int kPollStepMs = 20;

// Reads the monotonic clock, so a change of the system time can neither stretch nor cut short a
// deadline computed from it.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
    // Whole seconds and the rest are split because nanosleep rejects a nanosecond field of a full
    // second or more: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

/* Polls COND every step until it holds or timeout_ms passed. */
template <typename Cond> bool poll_until(int timeout_ms, Cond cond)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        // The condition is tested before the clock, so it gets at least one look even with a
        // timeout of 0, and one more after the last sleep.
        if (cond())
            return true;
        if (now_ms() >= end)
            return false;
        sleep_ms(kPollStepMs);
    }
}

/* argv for execv, pointing into ARGS (which must outlive it). */
std::vector<char *> make_argv(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // Each pointer refers to the string's own buffer, so ARGS must not be changed either while the
    // result is in use.
    for (std::string &a : args)
        argv.push_back(a.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    return argv;
}

// A completed connect is the whole test; nothing is sent. A socket file nobody listens on refuses
// the connection and counts as not answering.
bool socket_answers(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path would leave no room for the terminating zero that strcpy writes.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, (sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return ok;
}

/* Starts ARGS with its stdout (and, when ERR is not null, its stderr) in
 * pipes whose read ends come back in *OUT and *ERR.  The pid, or -1 with
 * nothing left open. */
pid_t spawn_piped(std::vector<std::string> args, int *out, int *err)
{
    // Built before the fork, so that the child allocates nothing and only calls dup2, execv and
    // _exit.
    std::vector<char *> argv = make_argv(args);
    int o[2], e[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the started program; the copies dup2 makes on 1 and
    // 2 do not inherit the flag and stay open there.
    if (pipe2(o, O_CLOEXEC) != 0)
        return -1;
    if (err && pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(o[1], 1);
        if (err)
            dup2(e[1], 2);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the caller sees status 127.
        _exit(127);
    }
    // The parent must drop its write ends, or a read would never report end of file after the
    // child is gone.
    close(o[1]);
    if (err)
        close(e[1]);
    if (pid < 0) {
        close(o[0]);
        if (err)
            close(e[0]);
        return -1;
    }
    *out = o[0];
    if (err)
        *err = e[0];
    return pid;
}

/* waitpid with a bound; the exit status, -1 for a signal, -2 when still running. */
int wait_child(pid_t pid, int timeout_ms)
{
    int status = 0;
    bool ended = poll_until(timeout_ms, [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so polling on would only use up
        // the bound.
        return r == pid || (r < 0 && errno == ECHILD);
    });
    if (!ended)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

AgentProcess::~AgentProcess()
{
    stop();
}

bool AgentProcess::start(int timeout_ms)
{
    return start_with({"--home", home_.bin()}, timeout_ms);
}

bool AgentProcess::start_with(const std::vector<std::string> &extra, int timeout_ms)
{
    if (pid_ > 0)
        return true;
    std::vector<std::string> args = {home_.bin() + "/clt-net-agent"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv = make_argv(args);
    std::string out = home_.path(kOutputFile);
    // Taken before the fork, so the banner search below starts past the output of earlier runs and
    // cannot match an old banner.
    size_t before = output().size(); /* the file gathers every start's output */
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    if (pid < 0)
        return false;
    pid_ = pid;
    std::string sock = home_.path("var/run/ipc.sock");
    bool up = poll_until(timeout_ms, [&] {
        // An agent that exits early is reaped here. Returning true only ends the polling; pid_
        // being -1 is what tells this case from an answering socket.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1; /* it ended on its own */
            return true;
        }
        return socket_answers(sock);
    });
    // After a timeout pid_ is still set, so stop() or the destructor can end the agent that did
    // not answer.
    if (!up || pid_ <= 0)
        return false;
    /* The banner is printed once the module is loaded, a moment after the
     * socket answers; tests read it, so wait for its last line too. */
    poll_until(timeout_ms, [&] { return output().find("query stats: ", before) != std::string::npos; });
    return true;
}

int AgentProcess::stop(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int rc = wait_child(pid_, timeout_ms);
    // SIGKILL cannot be caught, so the second wait is there to reap the child. The result becomes
    // -1, so callers never see the internal -2.
    if (rc == -2) {
        kill(pid_, SIGKILL);
        wait_child(pid_, 10000);
        rc = -1;
    }
    pid_ = -1;
    return rc;
}

CtlResult AgentProcess::ctl(const std::vector<std::string> &extra, int timeout_ms)
{
    std::vector<std::string> args = {home_.bin() + "/clt-netctl", "--home", home_.bin()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_program(args, timeout_ms);
    fputs(r.err.c_str(), stderr); /* as if it had written there itself */
    CtlResult result;
    result.exit_code = r.exit_code;
    result.output = r.out;
    return result;
}

bool AgentProcess::wait_for_text(const std::string &relative, const std::string &text,
                                 int timeout_ms)
{
    return poll_until(timeout_ms,
                      [&] { return home_.read(relative).find(text) != std::string::npos; });
}

bool AgentProcess::wait_for_lines(const std::string &relative, size_t lines, int timeout_ms)
{
    return poll_until(timeout_ms, [&] {
        std::string s = home_.read(relative);
        // Counts newlines, so a last line still being written is left out: "a\nb" has one line.
        return (size_t)std::count(s.begin(), s.end(), '\n') >= lines;
    });
}

bool AgentProcess::wait_for_log(const std::string &text, int timeout_ms)
{
    return wait_for_text(kLogFile, text, timeout_ms);
}

std::string AgentProcess::module_log() const
{
    return home_.read(kLogFile);
}

std::string AgentProcess::output() const
{
    return home_.read(kOutputFile);
}

RunResult AgentProcess::ctl_raw(const std::vector<std::string> &extra, int timeout_ms)
{
    std::vector<std::string> args = {home_.bin() + "/clt-netctl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(args, timeout_ms);
}

// Both pipes are drained together while the program runs; reading one to its end first could block
// a program that has filled the other. Only when both are closed, or the bound is reached, is the
// exit status collected.
RunResult run_program(const std::vector<std::string> &argv_in, int timeout_ms)
{
    RunResult result;
    int out = -1, err = -1;
    pid_t pid = spawn_piped(argv_in, &out, &err);
    if (pid < 0)
        return result;
    long long end = now_ms() + timeout_ms;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        long long left = end - now_ms();
        // A timeout or a poll error ends the reading; what was gathered so far stays in the
        // result.
        if (left <= 0 || poll(fds, 2, (int)left) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read then returns 0.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
            } else {
                fds[i].fd = -1; /* poll skips it from now on */
                open_fds--;
            }
        }
    }
    close(out);
    close(err);
    // Waits for the rest of the bound, but at least one second: with 13000 ms left it waits up to
    // 13000, with the end passed by 50 ms still 1000.
    int rc = wait_child(pid, std::max<long long>(end - now_ms(), 1000));
    if (rc == -2) {
        kill(pid, SIGKILL);
        wait_child(pid, 10000);
        rc = -1;
    }
    result.exit_code = rc;
    return result;
}

ChildOutput::ChildOutput(const std::vector<std::string> &argv_in)
{
    // When the start fails, fd_ keeps its -1, because spawn_piped sets it only on success;
    // running() and wait_for() then return false.
    pid_ = spawn_piped(argv_in, &fd_, nullptr);
}

ChildOutput::~ChildOutput()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_child(pid_, 10000);
    }
    if (fd_ >= 0)
        close(fd_);
}

bool ChildOutput::wait_for(const std::string &text, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    // The search covers everything received since the start, so text that arrived during an
    // earlier call is found without reading, and text split over two reads is found too.
    while (out_.find(text) == std::string::npos) {
        long long left = end - now_ms();
        if (left <= 0 || fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        // End of file or a read error: no more output will come, so the rest of the bound is not
        // waited out.
        if (n <= 0)
            return false;
        out_.append(buf, (size_t)n);
    }
    return true;
}
