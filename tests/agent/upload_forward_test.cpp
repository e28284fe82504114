/*
 * upload_forward_test.cpp - the forwarder inside this process, against a
 * collector of the test's own on a loopback port that reads octet-counted
 * frames: each report of both kinds arrives once as an RFC 5424 message
 * with its kind's MSGID, while writers on several threads rotate the spool
 * under it; the report path never waits for a collector that reads
 * nothing; and while the collector is away a flood keeps the spool within
 * its bound, what went is counted, and what is left arrives once the
 * collector is back.  (rsyslog itself, kills and TLS: tests/integration.)
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase_test.h"
#include "tests/support/ipc_client.h"
#include "clt_net/upload.h"
#include "tests/agent/upload_module.h"
#include "tests/support/test_home.h"

namespace {

using namespace std::chrono_literals;

/* A collector that accepts connections one after another and splits what
 * comes into octet-counted frames. */
class Sink {
public:
    explicit Sink(bool reads = true, int port = 0) : reads_(reads)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr *)&a, sizeof a) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, (sockaddr *)&a, &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    bool framing_ok() const { return !bad_framing_; }

private:
    void run()
    {
        std::string data;
        int conn = -1;
        while (!stop_) {
            pollfd p = {conn >= 0 ? conn : fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (conn < 0) {
                conn = accept(fd_, nullptr, nullptr);
                data.clear();
                continue;
            }
            if (!reads_) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            char buf[65536];
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) {
                close(conn);
                conn = -1;
                continue;
            }
            data.append(buf, (size_t)n);
            for (;;) {
                size_t sp = data.find(' ');
                if (sp == std::string::npos)
                    break;
                size_t len = strtoul(data.c_str(), nullptr, 10);
                if (sp == 0 || len == 0)
                    bad_framing_ = true;
                if (bad_framing_ || data.size() < sp + 1 + len)
                    break;
                std::lock_guard<std::mutex> g(lock_);
                frames_.push_back(data.substr(sp + 1, len));
                data.erase(0, sp + 1 + len);
            }
        }
        if (conn >= 0)
            close(conn);
    }

    bool reads_;
    int fd_ = -1, port_ = -1;
    std::atomic<bool> stop_{false}, bad_framing_{false};
    std::mutex lock_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

class UploadForward : public ::testing::Test {
protected:
    TestHome home;
    void *module = nullptr;
    upload2mgr_fn upload = nullptr;

    void load(int port, const std::string &bounds = "max_bytes = 16777216\nsegment_bytes = 65536\n")
    {
        home.write("config/upload2mgr.ini", "[collector]\naddress = 127.0.0.1\nport = " + std::to_string(port) +
                                                "\n[spool]\nmin_free_bytes = 0\n" + bounds);
        ASSERT_NO_FATAL_FAILURE(load_upload_module(home, &module, &upload));
    }
    void TearDown() override
    {
        /* Unloading stops the forwarder; a configuration without a
         * collector first, for a module that stays loaded. */
        home.write("config/upload2mgr.ini", "[spool]\nmin_free_bytes = 0\n");
        tavbase_test_forget_file_looks();
        if (upload)
            upload(3, "{}", 2, 1);
        if (module)
            dlclose(module);
    }
};

bool wait_until(int timeout_ms, const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(UploadForward, EveryReportOnceAsAMessageOfItsKindWhileTheSpoolRotates)
{
    Sink sink;
    ASSERT_GT(sink.port(), 0);
    load(sink.port());
    const int threads = 4, each = 1500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                int n = t * each + i;
                std::string r = "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(100, 'p') + "\"}";
                EXPECT_EQ(upload(n % 3 == 0 ? 5 : 3, r.data(), (uint32_t)r.size(), 1), 0);
            }
        });
    for (auto &w : writers)
        w.join();
    const size_t total = threads * each;
    ASSERT_TRUE(wait_until(30000, [&] { return sink.frames().size() >= total; })) << sink.frames().size();
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> frames = sink.frames();
    EXPECT_TRUE(sink.framing_ok());
    EXPECT_EQ(frames.size(), total);
    std::map<int, int> seen;
    for (const std::string &f : frames) {
        /* <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD MSG */
        ASSERT_EQ(f.rfind("<134>1 ", 0), 0u) << f;
        size_t brace = f.find(" - {\"n\":");
        ASSERT_NE(brace, std::string::npos) << f;
        int n = atoi(f.c_str() + brace + 8);
        std::string head = f.substr(0, brace);
        std::string want = std::string(" clt_net ") + std::to_string(getpid()) + (n % 3 == 0 ? " dns" : " net");
        EXPECT_EQ(head.substr(head.size() - want.size()), want) << f;
        EXPECT_EQ(f.substr(brace + 3), "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(100, 'p') + "\"}");
        seen[n]++;
    }
    EXPECT_EQ(seen.size(), total);
    for (const auto &[n, count] : seen)
        EXPECT_EQ(count, 1) << n;
}

/* A collector that takes the connection and reads nothing: the reports
 * still go to the spool at once. */
TEST_F(UploadForward, ReportPathNeverWaitsForTheCollector)
{
    Sink sink(false);
    load(sink.port());
    std::string r = "{\"pad\":\"" + std::string(4000, 'q') + "\"}";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000; i++) /* 16 MB, far past what the sockets buffer */
        ASSERT_EQ(upload(3, r.data(), (uint32_t)r.size(), 1), 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0) << "the report path waited for the network";
}

/* The upload stand-in's statistics, through its IPC handler set. */
std::map<std::string, std::string> upl_stats(const TestHome &home)
{
    std::string sock = home.path("var/run/ipc.sock");
    std::map<std::string, std::string> out;
    if (tav_ipc_server_start(sock.c_str()) != 0)
        return out;
    std::istringstream in(ipc_ask(sock, "upl_hdl stats"));
    tav_ipc_server_stop();
    for (std::string l; std::getline(in, l);)
        if (l.find(": ") != std::string::npos)
            out[l.substr(0, l.find(": "))] = l.substr(l.find(": ") + 2);
    return out;
}

uint64_t folder_bytes(const std::string &dir)
{
    uint64_t total = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".jsonl") != std::string::npos)
            total += e.file_size();
    return total;
}

TEST_F(UploadForward, CollectorAwayFloodKeepsTheBoundAndTheRestArrivesLater)
{
    /* A port nobody listens on yet. */
    int port;
    {
        Sink probe;
        port = probe.port();
    }
    load(port, "max_bytes = 65536\nsegment_bytes = 8192\n[collector]\nretry_max_ms = 300\n");
    const int n = 3000; /* 450 KB into a 64 KB bound */
    const std::string dir = home.path("var/spool/upload2mgr");
    uint64_t most = 0;
    auto before = upl_stats(home);
    for (int i = 0; i < n; i++) {
        std::string r = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(130, 'p') + "\"}";
        ASSERT_EQ(upload(3, r.data(), (uint32_t)r.size(), 1), 0);
        most = std::max(most, folder_bytes(dir));
    }
    EXPECT_LE(most, 65536u + 8192u) << "past the bound by more than a segment";
    /* Between two tries it is down, during one connecting; the last
     * failure stays said either way. */
    auto st = upl_stats(home);
    EXPECT_TRUE(st["collector"] == "down" || st["collector"] == "connecting") << st["collector"];
    EXPECT_NE(st["collector_error"].find("cannot connect"), std::string::npos) << st["collector_error"];
    EXPECT_EQ(st["collector_sent_reports"], before["collector_sent_reports"]);
    uint64_t dropped = std::stoull(st["spool_dropped"]) - std::stoull(before["spool_dropped"]);
    EXPECT_GT(dropped, 0u);

    /* The collector comes (on that port): every report the spool still
     * holds arrives, the newest last; the dropped ones are the oldest. */
    Sink sink(true, port);
    ASSERT_EQ(sink.port(), port);
    ASSERT_TRUE(wait_until(30000, [&] { return sink.frames().size() >= (size_t)n - dropped; }))
        << sink.frames().size() << " of " << n - dropped;
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> frames = sink.frames();
    ASSERT_EQ(frames.size(), (size_t)n - dropped);
    for (size_t i = 0; i < frames.size(); i++) {
        size_t at = frames[i].find("{\"n\":");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(atoi(frames[i].c_str() + at + 5), (int)(dropped + i));
    }
}

} // namespace
