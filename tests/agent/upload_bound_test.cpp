/*
 * upload_bound_test.cpp - the spool as a bounded queue: the active segment
 * rotates into numbered ones that a reader takes in order, the folder never
 * holds more than its bound, the oldest go first and are counted and logged
 * once a minute, old segments expire, numbers are never used twice, a file
 * system below its floor takes nothing, and "upl_hdl stats" says so.  The
 * module is loaded from a test installation; the base library's test clock
 * drives its looks at the folder and the settings.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/tav_ipc.h"
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "clt_net/upload.h"
#include "tests/support/ipc_client.h"
#include "tests/support/log_capture.h"
#include "tests/agent/upload_module.h"
#include "tests/support/test_home.h"

namespace {

const char *const kSpoolDir = "var/spool/upload2mgr";
/* Longer than the module's pause between two looks at the folder. */
const uint64_t kPastLook = 1100;

/* Report N of kind K, 200 bytes with its newline. */
std::string report(int n)
{
    std::string head = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    return head + std::string(199 - head.size() - 2, 'x') + "\"}";
}

struct segment_file {
    std::string name;
    uint64_t number; /* 0: active */
};

/* The segments of KIND in reading order, oldest first. */
std::vector<segment_file> segments_of(const std::string &dir, int kind)
{
    std::vector<segment_file> out;
    std::string active = std::to_string(kind) + ".jsonl";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == active)
            out.push_back({name, 0});
        else if (name.size() == active.size() + 11 && name.compare(0, active.size() + 1, active + ".") == 0)
            out.push_back({name, std::stoull(name.substr(active.size() + 1))});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const segment_file &a, const segment_file &b) {
        return (a.number ? a.number : UINT64_MAX) < (b.number ? b.number : UINT64_MAX);
    });
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::map<std::string, std::string> stats_of(const std::string &reply)
{
    std::map<std::string, std::string> out;
    for (const std::string &l : lines_of(reply)) {
        size_t colon = l.find(": ");
        if (colon != std::string::npos)
            out[l.substr(0, colon)] = l.substr(colon + 2);
    }
    return out;
}

class UploadBound : public UploadModuleTest {
protected:
    UploadBound() : UploadModuleTest(9000000) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(
            start("[upload]\n[spool]\nmax_bytes = 65536\nsegment_bytes = 8192\nmin_free_bytes = 0\n"));
    }
    void configure(const std::string &spool)
    {
        home.write("config/upload2mgr.ini", "[upload]\n[spool]\n" + spool);
        advance(kPastLook);
    }
    int32_t send(int n) { return send_text(report(n)); }
    int32_t send_text(const std::string &t) { return upload(3, t.data(), (uint32_t)t.size(), 1); }
    std::string dir() const { return home.path(kSpoolDir); }
    /* Every line of kind 3 in reading order. */
    std::vector<std::string> read_all() const
    {
        std::vector<std::string> all;
        for (const segment_file &s : segments_of(dir(), 3))
            for (const std::string &l : lines_of(home.read(std::string(kSpoolDir) + "/" + s.name)))
                all.push_back(l);
        return all;
    }
    uint64_t folder_bytes() const
    {
        uint64_t total = 0;
        for (int kind : {3, 5})
            for (const segment_file &s : segments_of(dir(), kind))
                total += home.read(std::string(kSpoolDir) + "/" + s.name).size();
        return total;
    }
};

/* Rotation: numbered segments of ten digits that grow by one, each whole
 * lines, and a reader taking them in order then the active file sees every
 * report once, in order. */
TEST_F(UploadBound, RotatesIntoNumberedSegmentsReadInOrder)
{
    const int n = 150; /* 30 KB: a few segments, under the bound */
    for (int i = 0; i < n; i++)
        ASSERT_EQ(send(i), 0);
    std::vector<segment_file> segs = segments_of(dir(), 3);
    ASSERT_GE(segs.size(), 3u);
    for (size_t i = 0; i + 1 < segs.size(); i++) {
        EXPECT_EQ(segs[i].number, i + 1) << segs[i].name;
        EXPECT_EQ(segs[i].name.size(), std::string("3.jsonl.0000000001").size());
        EXPECT_LE(home.read(std::string(kSpoolDir) + "/" + segs[i].name).size(), 8192u + 200u);
    }
    EXPECT_EQ(segs.back().name, "3.jsonl");
    std::vector<std::string> all = read_all();
    ASSERT_EQ(all.size(), (size_t)n);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(all[i], report(i));
}

/* A flood far past the bound: the folder stays within it (a report's
 * length over at most), what is left is the newest reports without a gap,
 * every report gone is counted, and the count is logged once a minute. */
TEST_F(UploadBound, FloodKeepsTheBoundDropsTheOldestAndSaysSoOnceAMinute)
{
    /* The counters run from the module's first load in this process. */
    const std::string sock = home.path("var/run/ipc.sock");
    ASSERT_EQ(tav_ipc_server_start(sock.c_str()), 0);
    auto before = stats_of(ipc_ask(sock, "upl_hdl stats"));
    LogCapture log;
    const int n = 2000; /* 400 KB into a 64 KB bound */
    uint64_t most = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(send(i), 0);
        most = std::max(most, folder_bytes());
    }
    EXPECT_LE(most, 65536u + 200u);
    std::vector<std::string> all = read_all();
    ASSERT_FALSE(all.empty());
    int first = std::stoi(all[0].substr(5));
    for (size_t i = 0; i < all.size(); i++)
        ASSERT_EQ(all[i], report(first + (int)i));
    EXPECT_EQ(first + all.size(), (size_t)n);
    EXPECT_EQ(log.count_containing("reports dropped for room"), 1) << "within one minute";

    advance(61 * 1000);
    ASSERT_EQ(send(n), 0);
    for (int i = n + 1; i < n + 200; i++)
        ASSERT_EQ(send(i), 0);
    EXPECT_EQ(log.count_containing("reports dropped for room"), 2);

    auto stats = stats_of(ipc_ask(sock, "upl_hdl stats"));
    tav_ipc_server_stop();
    std::vector<std::string> left = read_all();
    int left_first = std::stoi(left[0].substr(5));
    EXPECT_EQ(std::stoull(stats["spool_dropped"]) - std::stoull(before["spool_dropped"]), (uint64_t)left_first);
    EXPECT_EQ(stats["spool_limit_bytes"], "65536");
    EXPECT_EQ(stats["spool_bytes"], std::to_string(folder_bytes()));
    EXPECT_EQ(stats["spool_segments"], std::to_string(segments_of(dir(), 3).size()));
    EXPECT_EQ(stats["spool_write_errors"], before["spool_write_errors"]);
    EXPECT_EQ(stats["collector"], "off");
}

/* A segment past the age bound goes at the next look at the folder; the
 * number after it is still one past the highest there ever was, even when
 * an operator removed every numbered segment. */
TEST_F(UploadBound, OldSegmentsExpireAndNumbersAreNeverUsedTwice)
{
    configure("max_bytes = 65536\nsegment_bytes = 8192\nmin_free_bytes = 0\nmax_age = 3600\n");
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(send(i), 0);
    std::vector<segment_file> segs = segments_of(dir(), 3);
    ASSERT_GE(segs.size(), 3u);
    std::string oldest = home.path(std::string(kSpoolDir) + "/" + segs[0].name);
    struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, oldest.c_str(), times, 0), 0);
    advance(kPastLook);
    ASSERT_EQ(send(100), 0);
    EXPECT_NE(segments_of(dir(), 3)[0].name, segs[0].name) << "the expired segment stayed";

    uint64_t highest = 0;
    for (const segment_file &s : segments_of(dir(), 3)) {
        highest = std::max(highest, s.number);
        if (s.number)
            unlink(home.path(std::string(kSpoolDir) + "/" + s.name).c_str());
    }
    advance(kPastLook);
    for (int i = 101; i < 160; i++)
        ASSERT_EQ(send(i), 0);
    segs = segments_of(dir(), 3);
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs[0].number, highest + 1);
}

/* Runs BODY on a thread of its own in a private mount namespace in which
 * the spool folder is a tmpfs of SIZE; an empty text when it ran, else why
 * this machine does not allow it. */
std::string on_small_spool(const std::string &dir, const char *size, const std::function<void()> &body)
{
    std::string why;
    std::thread t([&] {
        std::string opts = std::string("size=") + size + ",mode=0700";
        if (unshare(CLONE_NEWNS) != 0)
            why = std::string("unshare: ") + strerror(errno);
        else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("private mounts: ") + strerror(errno);
        else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            why = std::string("tmpfs: ") + strerror(errno);
        else
            body();
    });
    t.join();
    return why;
}

/* A file system that comes near its floor: numbered segments go first, and
 * once none is left the report is refused as "cache file full" (-2) and
 * counted, never written past the floor. */
TEST_F(UploadBound, FloorOfTheFileSystemRemovesOldSegmentsThenRefuses)
{
    configure("max_bytes = 1048576\nsegment_bytes = 8192\nmin_free_bytes = 65536\n");
    std::string why = on_small_spool(dir(), "256k", [&] {
        int refused = 0, written = 0;
        for (int i = 0; i < 3000 && refused == 0; i++) {
            int32_t r = send(i);
            ASSERT_TRUE(r == 0 || r == -2) << r;
            (r == 0 ? written : refused)++;
            advance(kPastLook); /* the free space is looked at again */
        }
        EXPECT_EQ(refused, 0) << "numbered segments were left to remove";
        EXPECT_GT(written, 1000);
        EXPECT_LE(folder_bytes(), 256u * 1024 - 65536 + 8192 + 200);
        /* Only the active file left, and it alone fills the room. */
        for (const segment_file &s : segments_of(dir(), 3))
            if (s.number)
                unlink(home.path(std::string(kSpoolDir) + "/" + s.name).c_str());
        std::string big(200 * 1024, 'x');
        std::string line = "{\"big\":\"" + big + "\"}";
        EXPECT_EQ(send_text(line), -2);
    });
    if (!why.empty())
        GTEST_SKIP() << why;
}

} // namespace
