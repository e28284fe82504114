/*
 * test_forward.cpp - the forwarder against Debian's rsyslog, which each
 * test starts itself (foreground, its own configuration, pid file and work
 * folder, imtcp on 127.0.0.1 and a free port, omfile to a file of its own)
 * and stops.  Nothing of the system's rsyslog service is used.
 *
 * The spool is filled by the test as the report path fills it (whole lines
 * appended to 3.jsonl, rotated by renaming to the next number), so the
 * stream can be paced and the numbers it carries counted at the collector:
 * every report exactly once in a clean run; at least once, with the
 * duplicates counted, when rsyslog or the agent is killed mid-stream; and
 * over TLS nothing at all with a wrong CA or name.  CI sends 20,000
 * reports; CLT_FORWARD_REPORTS=100000 the full count.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"

namespace {

using namespace std::chrono_literals;

const char *const kSpool = "var/spool/upload2mgr/3.jsonl";

int reports_to_send(void)
{
    const char *env = getenv("CLT_FORWARD_REPORTS");
    return env ? std::max(1, atoi(env)) : 20000;
}

bool wait_until(int timeout_ms, const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/* A free TCP port of 127.0.0.1 (bound and released; rsyslog takes it). */
int free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, (size_t)n);
    if (fd >= 0)
        close(fd);
    return out;
}

/* rsyslogd of the test's own, restartable on the same port. */
class Rsyslog {
public:
    /* TLS: the PEM files of the server's certificate, key and the CA. */
    explicit Rsyslog(const std::string &dir, bool tls = false, const std::string &cert = "",
                     const std::string &key = "", const std::string &ca = "")
        : dir_(dir), port_(free_port())
    {
        mkdir((dir_ + "/work").c_str(), 0700);
        std::string conf = "global(workDirectory=\"" + dir_ + "/work\" maxMessageSize=\"1m\"";
        if (tls)
            conf += " DefaultNetstreamDriver=\"ossl\" DefaultNetstreamDriverCAFile=\"" + ca +
                    "\" DefaultNetstreamDriverCertFile=\"" + cert + "\" DefaultNetstreamDriverKeyFile=\"" + key + "\"";
        conf += ")\n";
        conf += tls ? "module(load=\"imtcp\" StreamDriver.Name=\"ossl\" StreamDriver.Mode=\"1\" "
                      "StreamDriver.AuthMode=\"anon\")\n"
                    : "module(load=\"imtcp\")\n";
        conf += "template(name=\"line\" type=\"string\" string=\"%app-name% %procid% %msgid% %msg%\\n\")\n";
        conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) + "\")\n";
        conf += "*.* action(type=\"omfile\" file=\"" + out() + "\" template=\"line\")\n";
        FILE *f = fopen((dir_ + "/rsyslog.conf").c_str(), "w");
        fputs(conf.c_str(), f);
        fclose(f);
    }
    ~Rsyslog() { stop(SIGTERM); }
    std::string out() const { return dir_ + "/received.log"; }
    int port() const { return port_; }

    bool start()
    {
        std::string conf = dir_ + "/rsyslog.conf", pid = dir_ + "/rsyslog.pid", log = dir_ + "/rsyslogd.out";
        const char *exe = access("/usr/sbin/rsyslogd", X_OK) == 0 ? "/usr/sbin/rsyslogd" : "/sbin/rsyslogd";
        const char *argv[] = {exe, "-n", "-f", conf.c_str(), "-i", pid.c_str(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(exe, (char *const *)argv);
            _exit(127);
        }
        return pid_ > 0 && wait_until(15000, [&] { return port_answers(port_); });
    }
    void stop(int sig)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        int status;
        bool ended = wait_until(10000, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    /* How often each report number arrived; *other counts lines that are
     * not a report of ours. */
    std::map<int, int> received(size_t *other = nullptr) const
    {
        std::map<int, int> seen;
        std::istringstream in(read_file(out()));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("{\"n\":");
            if (line.rfind("clt_net ", 0) == 0 && at != std::string::npos)
                seen[atoi(line.c_str() + at + 5)]++;
            else if (other)
                ++*other;
        }
        return seen;
    }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

std::string report(int n)
{
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(120, 'r') + "\"}\n";
}

/* Appends reports FROM..TO-1 to the spool as the report path does, a few
 * at a time, rotating every ROTATE_EVERY reports; paced to take about
 * SPREAD_MS.  With WRITING, each write and rename holds it. */
void spool_reports(TestHome &home, int from, int to, int rotate_every, int spread_ms, uint64_t *number,
                   std::mutex *writing = nullptr)
{
    const int step = 200;
    int steps = (to - from + step - 1) / step;
    auto pause = std::chrono::microseconds((int64_t)spread_ms * 1000 / std::max(1, steps));
    for (int at = from; at < to; at += step) {
        std::string chunk;
        for (int n = at; n < std::min(to, at + step); n++)
            chunk += report(n);
        std::unique_lock<std::mutex> g;
        if (writing)
            g = std::unique_lock<std::mutex>(*writing);
        int fd = open(home.path(kSpool).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), (ssize_t)chunk.size());
        close(fd);
        if (rotate_every > 0 && (at - from) / rotate_every != (at + step - from) / rotate_every) {
            char name[64];
            snprintf(name, sizeof name, "var/spool/upload2mgr/3.jsonl.%010llu", (unsigned long long)++*number);
            ASSERT_EQ(rename(home.path(kSpool).c_str(), home.path(name).c_str()), 0);
        }
        if (g.owns_lock())
            g.unlock();
        std::this_thread::sleep_for(pause);
    }
}

/* Ends the agent at once (SIGKILL, reaped): the spool and forward.pos are
 * made to survive that, and a clean stop waits seconds for the module's
 * worker, which these tests do not look at. */
void kill_agent(AgentProcess &agent)
{
    kill(agent.pid(), SIGKILL);
    agent.stop();
}

std::map<std::string, std::string> upload_stats(AgentProcess &agent)
{
    std::map<std::string, std::string> out;
    std::istringstream in(agent.ctl({"stats"}).output);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("  ", 0) == 0 && l.find(": ") != std::string::npos)
            out[l.substr(2, l.find(": ") - 2)] = l.substr(l.find(": ") + 2);
    return out;
}

class Forward : public ::testing::Test {
protected:
    AgentProcess agent;
    TestHome &home = agent.home();
    std::string dir = home.path("collector");

    void SetUp() override
    {
        mkdir(dir.c_str(), 0700);
        home.write_replay_config();
    }
    void collector(const std::string &keys)
    {
        home.write("config/upload2mgr.ini", "[upload]\n[spool]\nmin_free_bytes = 0\n[collector]\n" + keys);
    }
    /* Waits until every report of 0..N-1 arrived at least once. */
    bool all_received(Rsyslog &rs, int n, int timeout_ms = 120000)
    {
        return wait_until(timeout_ms, [&] { return (int)rs.received().size() >= n; });
    }
};

TEST_F(Forward, CleanRunDeliversEveryReportExactlyOnceAcrossRotation)
{
    const int n = reports_to_send();
    Rsyslog rs(dir);
    ASSERT_TRUE(rs.start());
    collector("address = 127.0.0.1\nport = " + std::to_string(rs.port()) + "\n");
    uint64_t number = 0;
    spool_reports(home, 0, n / 2, n / 5, 0, &number); /* a backlog before the start */
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.start()) << agent.output();
    spool_reports(home, n / 2, n, n / 5, 1000, &number);
    ASSERT_TRUE(all_received(rs, n)) << rs.received().size() << " of " << n << "\n" << agent.module_log();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(500ms); /* nothing more comes */
    size_t other = 0;
    auto seen = rs.received(&other);
    int twice = 0;
    for (const auto &[k, count] : seen)
        twice += count > 1;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ((int)seen.size(), n);
    auto st = upload_stats(agent);
    EXPECT_EQ(st["collector"], "connected");
    EXPECT_EQ(st["collector_sent_reports"], std::to_string(n));
    EXPECT_EQ(st["collector_reconnects"], "0");
    printf("[ figure   ] clean run: %d reports, each received once, in %.2f s (%.0f reports/s)\n", n, seconds,
           n / seconds);
    std::string first = read_file(rs.out()).substr(0, 40);
    EXPECT_EQ(first.rfind("clt_net " + std::to_string(agent.pid()) + " net {\"n\":", 0), 0u) << first;
}

/* rsyslog killed (SIGKILL) and started again three times during the
 * stream, then the agent likewise: every report arrives, duplicates are
 * counted. */
TEST_F(Forward, KilledCollectorOrAgentLosesNothing)
{
    const int n = reports_to_send();
    for (bool kill_agent_too : {false, true}) {
        SCOPED_TRACE(kill_agent_too ? "the agent killed" : "rsyslog killed");
        std::string d = dir + (kill_agent_too ? "/agent" : "/rsyslog");
        mkdir(d.c_str(), 0700);
        Rsyslog rs(d);
        ASSERT_TRUE(rs.start());
        home.remove(kSpool);
        system(("rm -f " + home.path("var/spool/upload2mgr") + "/*").c_str());
        collector("address = 127.0.0.1\nport = " + std::to_string(rs.port()) + "\n");
        ASSERT_TRUE(agent.start()) << agent.output();
        uint64_t number = 0;
        std::atomic<bool> done{false};
        /* The agent's start cuts a line left unfinished at a segment's end,
         * which only a killed agent of its own can leave: the lock it holds
         * keeps every other agent out.  This writer stands in for the
         * report path but lives on across the kill, so it must not write
         * while the new agent looks: a write is copied in page by page and
         * a reader sees it half done, which the start took for a dead
         * agent's fragment, and once the write ended it cut the rest of it
         * away (11 and 40 reports lost under load). */
        std::mutex writing;
        std::thread writer([&] {
            spool_reports(home, 0, n, n / 4, 4000, &number, &writing);
            done = true;
        });
        for (int k = 0; k < 3; k++) {
            std::this_thread::sleep_for(900ms);
            if (kill_agent_too) {
                kill_agent(agent);
                std::this_thread::sleep_for(200ms);
                std::lock_guard<std::mutex> g(writing);
                ASSERT_TRUE(agent.start()) << agent.output();
            } else {
                rs.stop(SIGKILL);
                std::this_thread::sleep_for(300ms);
                ASSERT_TRUE(rs.start());
            }
        }
        writer.join();
        ASSERT_TRUE(all_received(rs, n)) << rs.received().size() << " of " << n << "\n" << agent.module_log();
        std::this_thread::sleep_for(500ms);
        auto seen = rs.received();
        long twice = 0;
        for (const auto &[k, count] : seen)
            twice += count - 1;
        auto st = upload_stats(agent);
        printf("[ figure   ] %s 3 times: %d reports all received, %ld duplicates (%.1f%%), %s reconnects\n",
               kill_agent_too ? "agent SIGKILLed" : "rsyslog SIGKILLed", n, twice, 100.0 * twice / n,
               st["collector_reconnects"].c_str());
        EXPECT_EQ((int)seen.size(), n);
        /* In flight at a kill: what was sent in the last 300 ms before it
         * (a line counts as taken 300 ms after the collector's system
         * acknowledged it) or, for the agent, since the position was last
         * written (every 200 ms); a second of the stream per kill leaves
         * room for a loaded machine. */
        EXPECT_LE(twice, 3 * n / 4) << "more duplicates than what can have been in flight";
        /* The writer writes whole lines only: a cut at start-up took some of them. */
        EXPECT_EQ(agent.output().find("cut the unfinished report"), std::string::npos) << agent.output();
        kill_agent(agent);
    }
}

/* A throw-away CA and a certificate of it for collector.test and
 * 127.0.0.1, made with the openssl command; a second CA that signed
 * nothing of the collector's. */
struct Certificates {
    std::string dir;
    bool made = false;
    explicit Certificates(const std::string &d) : dir(d)
    {
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string script = "cd " + dir + " && printf 'subjectAltName=DNS:collector.test,IP:127.0.0.1\\n' > san.ext"
                             " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca"
                             " && openssl req -x509" + ec + " -keyout other.key -out other.pem -days 1 -subj /CN=other-ca"
                             " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=collector.test"
                             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                             " -out server.pem -days 1 -extfile san.ext";
        made = system((script + " >openssl.out 2>&1").c_str()) == 0;
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

/* Over TLS with the right CA and name everything arrives; with a wrong CA,
 * a wrong name, or a collector that speaks no TLS, nothing of a report
 * reaches it, the status says why, and the log says it once. */
TEST_F(Forward, TlsChecksTheCollectorAndSendsNothingInTheClear)
{
    Certificates certs(dir);
    ASSERT_TRUE(certs.made) << read_file(dir + "/openssl.out");
    const struct {
        const char *name;
        bool tls_server;
        const char *ca, *server_name;
        bool delivered;
        const char *error;
    } cases[] = {
        {"right CA and name", true, "ca.pem", "collector.test", true, ""},
        {"right CA, the address as name", true, "ca.pem", "127.0.0.1", true, ""},
        {"wrong CA", true, "other.pem", "collector.test", false, "certificate is refused"},
        {"wrong name", true, "ca.pem", "other.test", false, "certificate is refused"},
        {"collector without TLS", false, "ca.pem", "collector.test", false, "TLS"},
    };
    const int n = 2000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string d = dir + "/" + std::to_string(&c - cases);
        mkdir(d.c_str(), 0700);
        Rsyslog rs(d, c.tls_server, certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem"));
        ASSERT_TRUE(rs.start()) << read_file(d + "/rsyslogd.out");
        system(("rm -f " + home.path("var/spool/upload2mgr") + "/*").c_str());
        collector("address = 127.0.0.1\nport = " + std::to_string(rs.port()) + "\ntls = 1\nca_file = " +
                  certs.path(c.ca) + "\nserver_name = " + c.server_name + "\n");
        uint64_t number = 0;
        spool_reports(home, 0, n, 0, 0, &number);
        ASSERT_TRUE(agent.start()) << agent.output();
        if (c.delivered) {
            EXPECT_TRUE(all_received(rs, n, 30000)) << rs.received().size() << "\n" << agent.module_log();
            EXPECT_EQ(upload_stats(agent)["collector"], "connected");
        } else {
            /* Several attempts (the backoff starts at 100 ms; a collector
             * without TLS lets the handshake time out after 5 s). */
            std::map<std::string, std::string> st;
            int attempts = 0;
            wait_until(20000, [&] {
                st = upload_stats(agent);
                attempts += st["collector"] == "down";
                return attempts >= 2 && !st["collector_error"].empty();
            });
            EXPECT_NE(st["collector_error"].find(c.error), std::string::npos) << st["collector_error"];
            EXPECT_EQ(st["collector_sent_reports"], "0");
            EXPECT_EQ(read_file(rs.out()).find("{\"n\":"), std::string::npos) << "a report went in the clear";
            /* The state is set before the line is logged: under load the
             * status can show the failure first. */
            std::string line = "upload2mgr: collector 127.0.0.1 port " + std::to_string(rs.port());
            agent.wait_for_log(line);
            size_t said = 0;
            std::istringstream log(agent.module_log());
            for (std::string l; std::getline(log, l);)
                said += l.find(line) != std::string::npos;
            EXPECT_EQ(said, 1u) << agent.module_log();
        }
        kill_agent(agent);
    }
}

} // namespace
