/*
 * cap_cache_test.cpp - the process-capture stand-in's record cache, fed by
 * this test instead of the kernel: forks, execs and exits of processes the
 * test makes up (pids no process has here, start times of its choosing),
 * and a clock it sets.  Since none of these processes is in /proc, every
 * answer comes from the cache.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/modules/cap_test_support.h"

namespace {

/* Far above pid_max here, below the kernel's limit of 2^22. */
constexpr uint32_t FAKE_PID = 4190000;
constexpr uint64_t T0_MS = 1000000; /* the test clock's start */
constexpr uint64_t KEEP_MS = 60000; /* how long an ended process is answered */
constexpr size_t EXITED_MAX = 4096;
constexpr size_t LIVE_MAX = 16384;

class CapCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(load_cap(home_, api_)) << dlerror();
        choose_feed(home_, "proc"); /* no real feed: the test is the only one */
        ASSERT_EQ(api_.init(16), 0);
        api_.use_fake_feed();
        api_.set_clock(T0_MS);
        uid_ = getuid();
        struct passwd *pw = getpwuid(uid_);
        user_ = pw ? std::string(pw->pw_name).substr(0, 32) : std::to_string(uid_);
    }
    void TearDown() override
    {
        api_.set_clock(0);
        api_.release();
    }

    void fork_of(const fake_proc &p)
    {
        cap_task_event t = task_record(CAP_EVENT_FORK, p);
        api_.inject(&t, sizeof t);
    }
    void exec_of(const fake_proc &p, const std::string &path, const std::vector<std::string> &args,
                 const struct stat *exe = nullptr)
    {
        auto e = exec_record(p, path, arg_area(args), exe);
        api_.inject(e.get(), sizeof *e);
    }
    void exit_of(const fake_proc &p)
    {
        cap_task_event t = task_record(CAP_EVENT_EXIT, p);
        api_.inject(&t, sizeof t);
    }
    /* A process that forked from its parent and exec'd path. */
    void start(const fake_proc &p, const std::string &path, const std::vector<std::string> &args)
    {
        fork_of(p);
        exec_of(p, path, args);
    }
    proc_info *query(uint32_t pid)
    {
        return api_.query(pid, 1) == 0 ? api_.pop() : nullptr;
    }
    size_t live() { size_t l, e; api_.counts(&l, &e); return l; }
    size_t exited() { size_t l, e; api_.counts(&l, &e); return e; }

    TestHome home_;
    cap_api api_{};
    uint32_t uid_ = 0;
    std::string user_;
};

/* A root process and three generations below it, each started after its
 * parent. */
struct family {
    fake_proc root{FAKE_PID, 100, 0, 0, 0};
    fake_proc shell{FAKE_PID + 1, 200, FAKE_PID, 100, 0};
    fake_proc tool{FAKE_PID + 2, 300, FAKE_PID + 1, 200, 0};
    fake_proc child{FAKE_PID + 3, 400, FAKE_PID + 2, 300, 0};
};

TEST_F(CapCache, AncestorsComeFromTheCache)
{
    family f;
    for (fake_proc *p : {&f.root, &f.shell, &f.tool, &f.child})
        p->uid = uid_;
    start(f.root, "/sbin/init", {"/sbin/init"});
    start(f.shell, "/usr/bin/bash", {"bash", "-l"});
    start(f.tool, "/usr/bin/make", {"make", "-j4"});
    start(f.child, "/usr/bin/curl", {"curl", "-s", "http://example.test/"});

    ASSERT_EQ(api_.query(f.child.pid, 1), 0);
    const struct {
        fake_proc p;
        const char *path;
        const char *cmd_line;
    } want[] = {
        {f.child, "/usr/bin/curl", "curl -s http://example.test/"},
        {f.tool, "/usr/bin/make", "make -j4"},
        {f.shell, "/usr/bin/bash", "bash -l"},
        {f.root, "/sbin/init", "/sbin/init"},
    };
    std::vector<proc_info *> popped;
    for (proc_info *r; popped.size() < 20 && (r = api_.pop());)
        popped.push_back(r);
    ASSERT_EQ(popped.size(), 4u) << "the chain ends after the process whose parent is 0";
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ((uint32_t)popped[i]->pid, want[i].p.pid);
        EXPECT_EQ(popped[i]->guid, guid_of(want[i].p.pid, want[i].p.start));
        EXPECT_EQ(popped[i]->guid_kind, PROC_GUID_PLAIN);
        EXPECT_STREQ(popped[i]->path, want[i].path);
        EXPECT_STREQ(popped[i]->cmd_line, want[i].cmd_line);
        EXPECT_EQ(std::string(popped[i]->user_name), user_);
        EXPECT_STREQ(popped[i]->md5, "") << "no such file here";
        if (i > 0) {
            EXPECT_EQ(api_.pick((int)i - 1), popped[i]);
        }
    }
    EXPECT_EQ(api_.pick(3), nullptr);

    /* An ancestor that ended is still in the chain while its record lasts. */
    exit_of(f.shell);
    ASSERT_EQ(api_.query(f.child.pid, 1), 0);
    ASSERT_NE(api_.pick(1), nullptr);
    EXPECT_EQ((uint32_t)api_.pick(1)->pid, f.shell.pid);
    EXPECT_EQ(api_.pick(1)->guid, guid_of(f.shell.pid, f.shell.start));
}

TEST_F(CapCache, ReusedPidNeverGetsTheOldRecord)
{
    const fake_proc parent_a{FAKE_PID + 10, 50, 0, 0, uid_};
    const fake_proc parent_b{FAKE_PID + 11, 60, 0, 0, uid_};
    const fake_proc old_proc{FAKE_PID, 100, parent_a.pid, parent_a.start, uid_};
    const fake_proc new_proc{FAKE_PID, 500, parent_b.pid, parent_b.start, uid_};
    start(parent_a, "/usr/bin/parent-a", {"parent-a"});
    start(parent_b, "/usr/bin/parent-b", {"parent-b"});

    start(old_proc, "/usr/bin/old", {"old", "--x"});
    ASSERT_EQ(api_.tag(old_proc.pid, "other_lp", 8), 0);
    proc_info *r = query(old_proc.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->path, "/usr/bin/old");
    EXPECT_STREQ(r->app_type, "other_lp");

    exit_of(old_proc);
    fork_of(new_proc); /* has not exec'd: runs its parent's image */
    r = query(new_proc.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->guid, guid_of(new_proc.pid, new_proc.start));
    EXPECT_STREQ(r->path, "/usr/bin/parent-b");
    EXPECT_STREQ(r->cmd_line, "parent-b");
    EXPECT_STREQ(r->app_type, "") << "the tag belonged to the old process";
    ASSERT_NE(api_.pick(0), nullptr);
    EXPECT_EQ((uint32_t)api_.pick(0)->pid, parent_b.pid);

    /* News of the old process that comes late changes nothing: the newest
     * process of a pid keeps it. */
    exec_of(old_proc, "/usr/bin/late", {"late"});
    exit_of(old_proc);
    r = query(new_proc.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->guid, guid_of(new_proc.pid, new_proc.start));
    EXPECT_STREQ(r->path, "/usr/bin/parent-b");

    /* When the new process ends too, its own record is answered, not the
     * old one. */
    exit_of(new_proc);
    r = query(new_proc.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->guid, guid_of(new_proc.pid, new_proc.start));
    EXPECT_EQ(api_.tag(new_proc.pid, "other_lp", 8), -1) << "an ended process is not tagged";
}

/* A child's parent pid taken over by another process: the chain keeps the
 * real parent, and never names the newcomer. */
/* The capture module names the process a record is about (pid and start
 * time) just before the module asks for the pid: the answer is that
 * process, ended or running, or none; never another one with its pid. */
TEST_F(CapCache, NamedProcessIsAnsweredWhateverHoldsItsPidNow)
{
    const fake_proc old_proc{FAKE_PID, 100, 0, 0, uid_};
    const fake_proc new_proc{FAKE_PID, 500, 0, 0, uid_};
    start(old_proc, "/usr/bin/old", {"old", "-a"});
    exit_of(old_proc);
    start(new_proc, "/usr/bin/new", {"new", "-b"});
    const struct {
        const char *what;
        uint32_t named_pid;
        uint64_t named_start; /* ticks; 0: not known */
        const char *path;     /* null: no answer */
    } cases[] = {
        {"the ended process, by its start", FAKE_PID, 100, "/usr/bin/old"},
        {"the running one, by its start", FAKE_PID, 500, "/usr/bin/new"},
        {"a start no process of the pid had", FAKE_PID, 300, nullptr},
        {"start not known: the newest", FAKE_PID, 0, "/usr/bin/new"},
        {"named for another pid: the newest", FAKE_PID + 1, 100, "/usr/bin/new"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        api_.expect(c.named_pid, ticks_to_ns(c.named_start));
        proc_info *r = query(FAKE_PID);
        if (!c.path) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->path, c.path);
    }
    /* One word serves one query. */
    api_.expect(FAKE_PID, ticks_to_ns(old_proc.start));
    proc_info *r = query(FAKE_PID);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->guid, guid_of(FAKE_PID, old_proc.start));
    r = query(FAKE_PID);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->guid, guid_of(FAKE_PID, new_proc.start));
}

/* Two processes of one pid started in the same clock tick share the key of
 * the record: the later takes it over, and the earlier one, told apart by
 * its start in nanoseconds, is still answered as itself, never as the
 * later. */
TEST_F(CapCache, TwoProcessesOfAPidInOneTickAreNeverTakenForEachOther)
{
    const fake_proc p{FAKE_PID, 700, 0, 0, uid_};
    const uint64_t first_ns = ticks_to_ns(p.start) + 1000, second_ns = first_ns + 2000000;
    auto run = [&](uint64_t ns, const char *path) {
        cap_task_event t = task_record(CAP_EVENT_FORK, p);
        t.start_ns = ns;
        api_.inject(&t, sizeof t);
        auto e = exec_record(p, path, arg_area({path}));
        e->task.start_ns = ns;
        api_.inject(e.get(), sizeof *e);
    };
    run(first_ns, "/usr/bin/first");
    cap_task_event end = task_record(CAP_EVENT_EXIT, p);
    end.start_ns = first_ns;
    api_.inject(&end, sizeof end);
    run(second_ns, "/usr/bin/second");

    const struct {
        uint64_t named_ns;
        const char *path; /* null: no answer */
    } cases[] = {{first_ns, "/usr/bin/first"}, {second_ns, "/usr/bin/second"}, {second_ns + 1, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named_ns);
        api_.expect(FAKE_PID, c.named_ns);
        proc_info *r = query(FAKE_PID);
        if (!c.path) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->path, c.path);
        EXPECT_EQ(r->guid, guid_of(FAKE_PID, p.start));
    }
    /* The first one's end, if it came late, does not end the second. */
    api_.inject(&end, sizeof end);
    EXPECT_EQ(exited(), 0u);
}

/* Each start of the process capture is a life of its own, told apart by
 * the capture module to know the monitor's handler list is a new one. */
TEST_F(CapCache, EachStartIsALifeOfItsOwn)
{
    uint64_t first = api_.life();
    EXPECT_NE(first, 0u);
    api_.release();
    EXPECT_EQ(api_.life(), 0u);
    ASSERT_EQ(api_.init(16), 0);
    EXPECT_NE(api_.life(), 0u);
    EXPECT_NE(api_.life(), first);
    api_.use_fake_feed();
}

TEST_F(CapCache, ChainNeverRunsThroughAReusedParentPid)
{
    const fake_proc parent{FAKE_PID + 1, 100, 0, 0, uid_};
    const fake_proc child{FAKE_PID + 2, 200, parent.pid, parent.start, uid_};
    const fake_proc newcomer{parent.pid, 300, 0, 0, uid_};
    start(parent, "/usr/bin/parent", {"parent"});
    start(child, "/usr/bin/child", {"child"});
    exit_of(parent);
    start(newcomer, "/usr/bin/newcomer", {"newcomer"});

    ASSERT_EQ(api_.query(child.pid, 1), 0);
    ASSERT_NE(api_.pick(0), nullptr);
    EXPECT_EQ(api_.pick(0)->guid, guid_of(parent.pid, parent.start));
    EXPECT_STREQ(api_.pick(0)->path, "/usr/bin/parent");

    /* Once the parent's record is gone, the chain ends there. */
    api_.set_clock(T0_MS + KEEP_MS);
    ASSERT_EQ(api_.query(child.pid, 1), 0);
    EXPECT_EQ(api_.pick(0), nullptr);
}

TEST_F(CapCache, ExecReplacesTheImageAndKeepsTheProcess)
{
    const fake_proc shell{FAKE_PID + 1, 100, 0, 0, uid_};
    const fake_proc p{FAKE_PID, 200, shell.pid, shell.start, uid_};
    start(shell, "/usr/bin/sh", {"sh"});
    fork_of(p);
    proc_info *r = query(p.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->path, "/usr/bin/sh");
    EXPECT_STREQ(r->cmd_line, "sh");
    const uint64_t guid = r->guid;

    exec_of(p, "/usr/local/bin/tool", {"tool", "--serve", "8080"});
    r = query(p.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pid, (int32_t)p.pid);
    EXPECT_EQ(r->guid, guid);
    EXPECT_STREQ(r->path, "/usr/local/bin/tool");
    EXPECT_STREQ(r->cmd_line, "tool --serve 8080");
    ASSERT_NE(api_.pick(0), nullptr);
    EXPECT_EQ((uint32_t)api_.pick(0)->pid, shell.pid);
}

TEST_F(CapCache, EndedProcessIsAnsweredForItsTimeThenGoes)
{
    const std::string image = real_path("/bin/true");
    struct stat exe;
    ASSERT_EQ(stat(image.c_str(), &exe), 0);
    const fake_proc parent{FAKE_PID + 1, 100, 0, 0, uid_};
    const fake_proc quick{FAKE_PID, 200, parent.pid, parent.start, uid_};
    start(parent, "/usr/bin/bash", {"bash"});
    fork_of(quick);
    exec_of(quick, image, {"true", "a"}, &exe);
    exit_of(quick);
    EXPECT_EQ(exited(), 1u);

    api_.set_clock(T0_MS + KEEP_MS - 1);
    proc_info *r = query(quick.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->path), image);
    EXPECT_EQ(std::string(r->md5), md5_of_file(image)) << "hashed through the path it ran from";
    EXPECT_STREQ(r->cmd_line, "true a");
    EXPECT_EQ(std::string(r->user_name), user_);
    ASSERT_NE(api_.pick(0), nullptr);
    EXPECT_EQ((uint32_t)api_.pick(0)->pid, parent.pid);

    api_.set_clock(T0_MS + KEEP_MS);
    EXPECT_EQ(api_.query(quick.pid, 1), -1);
    EXPECT_EQ(exited(), 0u);
    EXPECT_NE(query(parent.pid), nullptr) << "a running process stays";
}

TEST_F(CapCache, EntryBoundsHold)
{
    /* Ended processes: the earliest ended go first. */
    const size_t over = 10;
    for (uint32_t i = 0; i < EXITED_MAX + over; i++) {
        const fake_proc p{FAKE_PID - i, 100 + i, 0, 0, uid_};
        fork_of(p);
        exit_of(p);
    }
    EXPECT_EQ(exited(), EXITED_MAX);
    EXPECT_EQ(api_.query(FAKE_PID, 1), -1);
    EXPECT_EQ(api_.query(FAKE_PID - (uint32_t)over + 1, 1), -1);
    EXPECT_NE(query(FAKE_PID - (uint32_t)over), nullptr);
    EXPECT_NE(query(FAKE_PID - (uint32_t)(EXITED_MAX + over - 1)), nullptr);

    /* Running processes: the oldest record goes first (and would be read
     * from /proc again, which has none of these). */
    for (uint32_t i = 0; i < LIVE_MAX + over; i++)
        fork_of(fake_proc{FAKE_PID - 100000 - i, 100 + i, 0, 0, uid_});
    EXPECT_EQ(live(), LIVE_MAX);
    EXPECT_EQ(api_.query(FAKE_PID - 100000, 1), -1);
    EXPECT_NE(query(FAKE_PID - 100000 - (uint32_t)over), nullptr);
}

/* Texts cut to fit a field never end inside a UTF-8 sequence. */
TEST_F(CapCache, CutsFallOnCharacterBoundaries)
{
    const size_t room = PROC_CMD_LINE_SIZE - 1;
    const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC", four = "\xF0\x9D\x84\x9E";
    struct {
        std::string text;
        size_t kept;
    } cases[] = {
        {std::string(room - 2, 'a') + two, room},            /* fits exactly */
        {std::string(room - 1, 'a') + two, room - 1},        /* lead byte would be the last */
        {std::string(room - 2, 'a') + three, room - 2},
        {std::string(room - 1, 'a') + three, room - 1},
        {std::string(room - 3, 'a') + four, room - 3},
        {std::string(room - 1, 'a') + four, room - 1},
        {std::string(room, 'a') + two, room},                /* the cut falls before a lead byte */
        {std::string(room - 20, 'a') + std::string(40, '\x80'), room}, /* not UTF-8: cut at the end */
    };
    uint32_t pid = FAKE_PID;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kept);
        const fake_proc p{pid++, 100, 0, 0, uid_};
        fork_of(p);
        exec_of(p, "/usr/bin/x", {c.text});
        proc_info *r = query(p.pid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->cmd_line), c.text.substr(0, c.kept));
    }

    const size_t type_room = PROC_APP_TYPE_SIZE - 1;
    const fake_proc tagged{pid++, 100, 0, 0, uid_};
    fork_of(tagged);
    const std::string type = std::string(type_room - 1, 't') + three;
    ASSERT_EQ(api_.tag(tagged.pid, type.c_str(), (int)type.size()), 0);
    proc_info *r = query(tagged.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->app_type), type.substr(0, type_room - 1));
}

TEST_F(CapCache, PathThatDoesNotFitStaysEmpty)
{
    std::string deep;
    while (deep.size() < PROC_PATH_SIZE)
        deep += "/" + std::string(60, 'd');
    const fake_proc p{FAKE_PID, 100, 0, 0, uid_};
    fork_of(p);
    exec_of(p, deep, {"d"});
    proc_info *r = query(p.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->path, "");
    EXPECT_STREQ(r->cmd_line, "d");

    const std::string longest = "/" + std::string(PROC_PATH_SIZE - 2, 'p');
    exec_of(p, longest, {"p"});
    r = query(p.pid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->path), longest);
}

} // namespace
