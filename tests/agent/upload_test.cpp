/*
 * upload_test.cpp - the upload stand-in's spool as an attacker and a faulty
 * disk would meet it: links, FIFOs, folders and other users' files in its
 * place, a disk that fills up, an operator who rotates the file.  The
 * module is loaded from a test installation as the module would load it;
 * the base library's test clock drives its look at the spool path.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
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
#include "clt_net/upload.h"
#include "tests/support/log_capture.h"
#include "tests/agent/upload_module.h"
#include "tests/support/config_values.h"
#include "tests/support/ipc_client.h"
#include "tests/support/test_home.h"

namespace {

const char *const kSpoolDir = "var/spool/upload2mgr";
const char *const kSpool = "var/spool/upload2mgr/3.jsonl";
/* Longer than the module's pause between two looks at the spool path. */
const uint64_t kPastLook = 1000;
/* A user that owns nothing of the agent's. */
const uid_t kOtherUser = 65534;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

/* Report N: about 1000 bytes, so that no whole number of them fills a
 * page and a full disk cuts one in the middle. */
std::string report(int n)
{
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(980, 'x') + "\"}";
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class UploadSpool : public UploadModuleTest {
protected:
    UploadSpool() : UploadModuleTest(5000000) {}
    /* The full-disk cases meet the disk's own end, not the spool's
     * free-space floor (upload_bound_test.cpp). */
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start("[spool]\nmin_free_bytes = 0\n")); }
    int32_t send(const std::string &text) { return upload(3, text.data(), (uint32_t)text.size(), 1); }
    std::string spool() const { return home.read(kSpool); }
    std::string at(const std::string &rel) const { return home.path(rel); }
};

/* ---- what is found at the spool's place --------------------------------- */

struct Planted {
    const char *name;
    std::function<void(const TestHome &)> plant;
};

/* Each is refused with -104 and one error line, and nothing outside the
 * folder is written to or has its mode changed. */
TEST_F(UploadSpool, RefusesAnythingButItsOwnFileInItsOwnFolder)
{
    const std::string outside = "outside/target";
    auto link_to_outside = [&](const TestHome &h) {
        h.write(outside, "outside\n");
        chmod(h.path(outside).c_str(), 0644);
        ASSERT_EQ(symlink(h.path(outside).c_str(), h.path(kSpool).c_str()), 0);
    };
    auto dangling_link = [&](const TestHome &h) {
        h.write("outside/keep", "");
        ASSERT_EQ(symlink(h.path("outside/new").c_str(), h.path(kSpool).c_str()), 0);
    };
    auto fifo = [](const TestHome &h) { ASSERT_EQ(mkfifo(h.path(kSpool).c_str(), 0600), 0); };
    auto folder = [](const TestHome &h) { ASSERT_EQ(mkdir(h.path(kSpool).c_str(), 0700), 0); };
    auto others_file = [](const TestHome &h) {
        h.write(kSpool, "theirs\n");
        ASSERT_EQ(chown(h.path(kSpool).c_str(), kOtherUser, kOtherUser), 0);
    };
    auto folder_link = [](const TestHome &h) {
        h.write("outside/folder/keep", "");
        rmdir(h.path(kSpoolDir).c_str());
        ASSERT_EQ(symlink(h.path("outside/folder").c_str(), h.path(kSpoolDir).c_str()), 0);
    };
    auto others_folder = [](const TestHome &h) {
        ASSERT_EQ(chown(h.path(kSpoolDir).c_str(), kOtherUser, kOtherUser), 0);
    };
    auto folder_is_file = [](const TestHome &h) {
        rmdir(h.path(kSpoolDir).c_str());
        h.write(kSpoolDir, "not a folder");
    };
    const Planted cases[] = {
        {"a link to an outside file", link_to_outside},
        {"a link to a missing file", dangling_link},
        {"a FIFO", fifo},
        {"a folder", folder},
        {"another user's file", others_file},
        {"the folder a link", folder_link},
        {"the folder another user's", others_folder},
        {"the folder a file", folder_is_file},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.name);
        TestHome h;
        c.plant(h);
        LogCapture log;
        EXPECT_EQ(upload(3, "{}", 2, 1), -104);
        EXPECT_EQ(log.count_containing("refused"), 1);
        EXPECT_EQ(log.level_of("refused"), LOG_ERROR);
        /* The outside file and folder are as they were planted. */
        if (access(h.path(outside).c_str(), F_OK) == 0) {
            EXPECT_EQ(h.read(outside), "outside\n");
            EXPECT_EQ(mode_of(h.path(outside)) & 07777, 0644u);
        }
        EXPECT_NE(access(h.path("outside/new").c_str(), F_OK), 0);
        EXPECT_NE(access(h.path("outside/folder/3.jsonl").c_str(), F_OK), 0);
    }
}

/* Another user's file keeps its text; once the planted thing is gone the
 * next report is written. */
TEST_F(UploadSpool, RefusedFileIsLeftAloneAndTheSpoolRecovers)
{
    home.write(kSpool, "theirs\n");
    ASSERT_EQ(chown(at(kSpool).c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(at(kSpool).c_str(), 0644), 0);
    EXPECT_EQ(send(report(1)), -104);
    EXPECT_EQ(spool(), "theirs\n");
    EXPECT_EQ(mode_of(at(kSpool)) & 07777, 0644u);
    home.remove(kSpool);
    EXPECT_EQ(send(report(2)), 0);
    EXPECT_EQ(spool(), report(2) + "\n");
}

/* An existing file of the agent's own is appended to and made private. */
TEST_F(UploadSpool, OwnExistingFileIsAppendedToAndMadePrivate)
{
    home.write(kSpool, report(1) + "\n");
    ASSERT_EQ(chmod(at(kSpool).c_str(), 0644), 0);
    EXPECT_EQ(send(report(2)), 0);
    EXPECT_EQ(spool(), report(1) + "\n" + report(2) + "\n");
    EXPECT_EQ(mode_of(at(kSpool)) & 07777, 0600u);
}

/* A flood of refusals writes one line, and after a minute one more with
 * the count of the ones not written. */
TEST_F(UploadSpool, RefusalIsLoggedOncePerMinute)
{
    ASSERT_EQ(symlink("/dev/null", at(kSpool).c_str()), 0);
    LogCapture log;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(upload(3, "{}", 2, 1), -104);
    EXPECT_EQ(log.count_containing("refused: a symbolic link"), 1);
    advance(61 * 1000);
    EXPECT_EQ(upload(3, "{}", 2, 1), -104);
    EXPECT_EQ(log.count("upload2mgr: last fault repeated 99 times"), 1);
    EXPECT_EQ(log.count_containing("refused: a symbolic link"), 2);
    /* Working again, then a new fault: logged at once. */
    home.remove(kSpool);
    EXPECT_EQ(upload(3, "{}", 2, 1), 0);
    ASSERT_EQ(mkdir(at("var/spool/upload2mgr/5.jsonl").c_str(), 0700), 0);
    EXPECT_EQ(upload(5, "{}", 2, 1), -104);
    EXPECT_EQ(log.count_containing("5.jsonl refused: not a regular file"), 1);
    EXPECT_EQ(log.lines().size(), 4u);
}

/* ---- rotation ------------------------------------------------------------ */

/* Whatever happens to the open file, a report after the look goes to a
 * file of its own at the path, or is refused; the moved file keeps what it
 * had. */
TEST_F(UploadSpool, NextReportAfterRotationGoesToTheFileAtThePath)
{
    ASSERT_EQ(send(report(1)), 0);

    ASSERT_EQ(rename(at(kSpool).c_str(), at(kSpool + std::string(".1")).c_str()), 0);
    advance(kPastLook);
    ASSERT_EQ(send(report(2)), 0);
    EXPECT_EQ(home.read(kSpool + std::string(".1")), report(1) + "\n");
    EXPECT_EQ(spool(), report(2) + "\n");

    home.remove(kSpool);
    advance(kPastLook);
    ASSERT_EQ(send(report(3)), 0);
    EXPECT_EQ(spool(), report(3) + "\n");

    /* Moved away and a link planted in its place: the look sees the link. */
    ASSERT_EQ(rename(at(kSpool).c_str(), at(kSpool + std::string(".2")).c_str()), 0);
    home.write("outside/target", "outside\n");
    ASSERT_EQ(symlink(at("outside/target").c_str(), at(kSpool).c_str()), 0);
    advance(kPastLook);
    EXPECT_EQ(send(report(4)), -104);
    EXPECT_EQ(home.read("outside/target"), "outside\n");
    EXPECT_EQ(home.read(kSpool + std::string(".2")), report(3) + "\n");
}

/* The same kind in two installations: each report goes to the one "@"
 * names at the time of the call, without waiting for the look. */
TEST_F(UploadSpool, AnotherAgentDirectoryIsUsedAtOnce)
{
    ASSERT_EQ(send(report(1)), 0);
    {
        TestHome other; /* "@" is now the other installation's */
        ASSERT_EQ(send(report(2)), 0);
        EXPECT_EQ(other.read(kSpool), report(2) + "\n");
    }
    setenv("CLT_AGENT_HOME", home.bin().c_str(), 1);
    ASSERT_EQ(send(report(3)), 0);
    EXPECT_EQ(spool(), report(1) + "\n" + report(3) + "\n");
}

/* A file that ends in a fragment when it is opened (a power loss cut its
 * last line): the next report starts on a line of its own. */
TEST_F(UploadSpool, FragmentFoundAtOpenNeverJoinsAReport)
{
    home.write(kSpool, report(1) + "\n{\"n\":2,\"pa");
    ASSERT_EQ(send(report(3)), 0);
    EXPECT_EQ(spool(), report(1) + "\n{\"n\":2,\"pa\n" + report(3) + "\n");
}

/* Many threads, one spool: every report a whole line of its own. */
TEST_F(UploadSpool, ConcurrentCallersWriteWholeLines)
{
    const int threads = 4, each = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                EXPECT_EQ(send(report(t * each + i)), 0);
        });
    for (auto &th : pool)
        th.join();
    std::vector<bool> seen(threads * each, false);
    for (const std::string &l : lines_of(spool())) {
        int n = std::stoi(l.substr(5));
        ASSERT_EQ(l, report(n));
        EXPECT_FALSE(seen[n]);
        seen[n] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), threads * each);
}

/* ---- a full disk --------------------------------------------------------- */

/* Runs BODY on a thread of its own in a private mount namespace in which
 * the spool folder is a 64 KiB tmpfs; the mount ends with the thread.  An
 * empty text when it ran, else why this machine does not allow it. */
std::string on_small_spool(const std::string &dir, const std::function<void()> &body)
{
    std::string why;
    std::thread t([&] {
        if (unshare(CLONE_NEWNS) != 0)
            why = std::string("unshare: ") + strerror(errno);
        else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("private mounts: ") + strerror(errno);
        else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            why = std::string("tmpfs: ") + strerror(errno);
        else
            body();
    });
    t.join();
    return why;
}

/* Space returns: the tmpfs grows (on the thread of on_small_spool). */
void grow(const std::string &dir)
{
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0) << strerror(errno);
}

TEST_F(UploadSpool, FullDiskNeverLeavesATornLine)
{
    const std::string dir = at(kSpoolDir);
    std::string why = on_small_spool(dir, [&] {
        int written = 0;
        while (written < 1000 && send(report(written)) == 0)
            written++;
        ASSERT_GT(written, 10);
        ASSERT_LT(written, 1000);
        EXPECT_EQ(send(report(written)), -104) << "still full";
        std::string expected;
        for (int i = 0; i < written; i++)
            expected += report(i) + "\n";
        EXPECT_EQ(spool(), expected) << "the failed report left bytes behind";

        grow(dir);
        EXPECT_EQ(send(report(written)), 0);
        EXPECT_EQ(spool(), expected + report(written) + "\n");
    });
    if (!why.empty())
        GTEST_SKIP() << why;
}

/* An append-only file cannot be cut back: the fragment stays, but on a line
 * of its own, and the report after space returns is whole.  Once the file
 * can be cut again, the fragment goes before the next report. */
TEST_F(UploadSpool, FragmentThatCannotBeCutNeverJoinsAReport)
{
    for (bool cut_later : {false, true}) {
        SCOPED_TRACE(cut_later ? "can be cut again before the next report" : "append-only throughout");
        TestHome h;
        h.write("config/upload2mgr.ini", "[spool]\nmin_free_bytes = 0\n");
        const std::string dir = h.path(kSpoolDir), file = h.path(kSpool);
        std::string skip;
        std::string why = on_small_spool(dir, [&] {
            ASSERT_EQ(send(report(0)), 0);
            int fd = open(file.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
                (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
                skip = std::string("append-only files: ") + strerror(errno);
                close(fd);
                return;
            }
            int written = 1;
            while (written < 1000 && send(report(written)) == 0)
                written++;
            ASSERT_LT(written, 1000);
            EXPECT_EQ(send(report(written)), -104) << "still full";
            flags &= ~FS_APPEND_FL;
            if (cut_later)
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            grow(dir);
            EXPECT_EQ(send(report(written + 1)), 0);
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
            close(fd);

            std::vector<std::string> lines = lines_of(h.read(kSpool));
            ASSERT_EQ(lines.size(), (size_t)written + (cut_later ? 1 : 2));
            for (int i = 0; i < written; i++)
                EXPECT_EQ(lines[i], report(i));
            if (!cut_later) {
                const std::string &fragment = lines[written];
                EXPECT_LT(fragment.size(), report(written).size());
                EXPECT_EQ(report(written).compare(0, fragment.size(), fragment), 0)
                    << "the fragment is a beginning of the failed report, and nothing else";
            }
            EXPECT_EQ(lines.back(), report(written + 1));
        });
        if (!why.empty() || !skip.empty())
            GTEST_SKIP() << why << skip;
    }
}

/* The upload module's forced result and spool bound are what the table of
 * keys says its reader uses (tests/agent/config_readers_test.cpp holds the
 * other readers). */
class UploadReader : public UploadModuleTest {
protected:
    UploadReader() : UploadModuleTest(5000000) {}
    std::map<std::string, std::string> stats()
    {
        std::map<std::string, std::string> out;
        std::istringstream in(ipc_ask(home.path("var/run/ipc.sock"), "upl_hdl stats"));
        for (std::string l; std::getline(in, l);)
            if (size_t colon = l.find(": "); colon != std::string::npos)
                out[l.substr(0, colon)] = l.substr(colon + 2);
        return out;
    }
};

TEST_F(UploadReader, TheForcedResultAndTheSpoolBoundAreWhatTheTableSays)
{
    /* No floor: the disk's free space is no part of this test. */
    const std::string spool = "[spool]\nmin_free_bytes = 0\n";
    ASSERT_NO_FATAL_FAILURE(start(spool));
    ASSERT_EQ(tav_ipc_server_start(home.path("var/run/ipc.sock").c_str()), 0);
    const config_key &result = config_key_of("upload2mgr.ini", "upload", "result");
    for (const auto &v : config_values_for(result)) {
        SCOPED_TRACE("result = " + config_shown(v));
        home.write("config/upload2mgr.ini", spool + "[upload]\n" + config_line("result", v));
        advance(1000);
        key_reading want = config_read(result, v);
        EXPECT_EQ(upload(3, "{}", 2, 1), want.taken ? (int32_t)want.number : 0);
    }
    const config_key &max = config_key_of("upload2mgr.ini", "spool", "max_bytes");
    for (const auto &v : config_values_for(max)) {
        SCOPED_TRACE("max_bytes = " + config_shown(v));
        home.write("config/upload2mgr.ini", spool + config_line("max_bytes", v));
        advance(1000);
        ASSERT_EQ(upload(3, "{}", 2, 1), 0);
        EXPECT_EQ(stats()["spool_limit_bytes"], config_read(max, v).text);
    }
    tav_ipc_server_stop();
}

} // namespace
