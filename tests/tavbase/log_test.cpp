/*
 * error_output: the line, the threshold, the sink, rotation and file
 * modes, whole lines from many threads, and the collapse of repeats (the
 * refusal of planted files is in log_posix_test.cpp).
 */
#include "agent/tavbase/tavbase.h"
#include "agent/tavbase/tavbase_test.h"
#include "tests/support/test_home.h"
#include "tests/support/test_os.h"
#include "tests/tavbase/log_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST_F(LogTest, OneLinePerMessage)
{
    ASSERT_EQ(0, autolog_init(dir.c_str(), 5));
    error_output(LOG_INFO, "clt_net", 42, "started %I64u events\n", (uint64_t)7);
    error_output(LOG_ERROR, "dns_query", 7, "no newline %S", (const uint16_t *)u"w\u00e9de");
    error_output(LOG_WARNING, "/src/dir/common.cpp", 9, "full path");
    error_output(LOG_INFO, "x", 1, "two\n\n");
    autolog_deinit();
    auto lines = lines_of(log());
    ASSERT_EQ(5u, lines.size()) << log();
    const std::string stamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{2}:\\d{2} ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "INFO clt_net:42 started 7 events"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + "ERROR dns_query:7 no newline w\xC3\xA9" "de")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "WARN common.cpp:9 full path"))) << lines[2];
    /* Only one trailing newline is the text's own end of line. */
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + "INFO x:1 two"))) << lines[3];
    EXPECT_EQ("", lines[4]);
}

TEST_F(LogTest, ThresholdFromLogIni)
{
    struct {
        const char *ini;
        int passes_up_to;
    } cases[] = {
        {"[log]\nlevel = 0\n", LOG_ERROR}, {"[log]\nlevel = 1\n", LOG_WARNING}, {"[log]\nlevel = 3\n", LOG_DEBUG},
        {"[log]\nlevel = abc\n", LOG_INFO}, {"[log]\nlevel = 9\n", LOG_INFO},   {"", LOG_INFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ini);
        home.write("config/log.ini", c.ini);
        captured cap;
        tavbase_test_set_log_sink(capture_sink, &cap);
        ASSERT_EQ(0, autolog_init(dir.c_str(), 1));
        for (int level = LOG_ERROR; level <= LOG_DEBUG; level++)
            error_output(level, "t", level, "level %d", level);
        autolog_deinit();
        tavbase_test_set_log_sink(nullptr, nullptr);
        ASSERT_EQ((size_t)c.passes_up_to + 1, cap.levels.size());
        for (int level = 0; level <= c.passes_up_to; level++)
            EXPECT_EQ(level, cap.levels[level]);
    }
    home.remove("config/log.ini"); /* a missing file means the default */
    ASSERT_EQ(0, autolog_init(dir.c_str(), 1));
    captured cap;
    tavbase_test_set_log_sink(capture_sink, &cap);
    error_output(LOG_DEBUG, "t", 1, "hidden");
    error_output(LOG_INFO, "t", 2, "shown");
    tavbase_test_set_log_level(LOG_DEBUG); /* the test override wins */
    error_output(LOG_DEBUG, "t", 3, "now shown");
    tavbase_test_set_log_sink(nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"t:2 shown", "t:3 now shown"}), cap.texts);
}

/* An argument that faults when read: a message above the threshold must
 * not be formatted at all. */
TEST_F(LogTest, MessageAboveThresholdIsNotFormatted)
{
    void *guard = test_guard_page();
    ASSERT_NE(nullptr, guard);
    tavbase_test_set_log_level(LOG_INFO);
    EXPECT_EXIT(
        {
            error_output(LOG_DEBUG, "t", 1, "%S %s", (const uint16_t *)guard, (const char *)guard);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    /* The probe itself is sound: formatting it does fault. */
    EXPECT_DEATH(error_output(LOG_INFO, "t", 1, "%s", (const char *)guard), "");
    test_free_guard_page(guard);
}

TEST_F(LogTest, SinkSeesTextWithoutNewline)
{
    captured cap;
    tavbase_test_set_log_sink(capture_sink, &cap);
    testing::internal::CaptureStderr(); /* before autolog_init, lines go to stderr */
    error_output(LOG_WARNING, "clt_net", 5, "value=%ld\n", (int32_t)-1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(" WARN clt_net:5 value=-1\n")) << err;
    tavbase_test_set_log_sink(nullptr, nullptr);
    error_output(LOG_ERROR, "clt_net", 6, "not seen by the removed sink");
    ASSERT_EQ(1u, cap.texts.size());
    EXPECT_EQ("clt_net:5 value=-1", cap.texts[0]);
    EXPECT_EQ(LOG_WARNING, cap.levels[0]);
}

/* A huge width costs at most the bounded line: the text is cut at 1 MiB. */
TEST_F(LogTest, AHugeLineIsCutAtItsBound)
{
    captured cap;
    tavbase_test_set_log_sink(capture_sink, &cap);
    testing::internal::CaptureStderr();
    error_output(LOG_ERROR, "clt_net", 7, "%999999999d", 42);
    testing::internal::GetCapturedStderr();
    tavbase_test_set_log_sink(nullptr, nullptr);
    ASSERT_EQ(1u, cap.texts.size());
    EXPECT_EQ(cap.texts[0].size(), strlen("clt_net:7 ") + 1024u * 1024u);
}

TEST_F(LogTest, RotatesBySizeAndKeepsPrivateModes)
{
    home.remove("var/log/agent/clt_net");
    home.remove("var/log/agent");
    tavbase_test_set_log_rotate_bytes(400);
    ASSERT_EQ(0, autolog_init(dir.c_str(), 2));
    EXPECT_MODE(0700, dir);
    EXPECT_MODE(0700, home.path("var/log/agent"));
    for (int i = 0; i < 100; i++)
        error_output(LOG_INFO, "clt_net", i, "line %03d of the rotation test", i);
    autolog_deinit();
    for (const char *name : {"clt_net.log", "clt_net.log.1", "clt_net.log.2"}) {
        std::string p = dir + "/" + name;
        EXPECT_MODE(0600, p);
        std::string text = home.read("var/log/agent/clt_net/" + std::string(name));
        EXPECT_LE(text.size(), 400u) << name;
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ('\n', text.back()) << name;
    }
    EXPECT_EQ(-1, mode(dir + "/clt_net.log.3"));
    /* The newest lines are in the current file, the ones before in .1. */
    EXPECT_NE(std::string::npos, log().find("line 099"));
    std::string one = home.read("var/log/agent/clt_net/clt_net.log.1");
    auto cur = lines_of(log()), prev = lines_of(one);
    ASSERT_FALSE(cur.empty());
    ASSERT_FALSE(prev.empty());
    int first_current = std::stoi(cur.front().substr(cur.front().find("line ") + 5, 3));
    int last_previous = std::stoi(prev.back().substr(prev.back().find("line ") + 5, 3));
    EXPECT_EQ(first_current - 1, last_previous);
}

TEST_F(LogTest, ExistingLogIsReopenedPrivately)
{
    home.write("var/log/agent/clt_net/clt_net.log", "old line\n");
    test_set_mode(dir + "/clt_net.log", 0644);
    ASSERT_EQ(0, autolog_init(dir.c_str(), 5));
    error_output(LOG_ERROR, "t", 1, "new line");
    autolog_deinit();
    EXPECT_MODE(0600, dir + "/clt_net.log");
    auto lines = lines_of(log());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("old line", lines[0]);
    EXPECT_EQ(-1, autolog_init(nullptr, 5));
    home.write("var/log/agent/file", "x");
    EXPECT_EQ(-1, autolog_init(home.path("var/log/agent/file").c_str(), 5)); /* not a folder */
}

TEST_F(LogTest, ManyThreadsWriteWholeLines)
{
    tavbase_test_set_log_rotate_bytes(1024 * 1024 * 1024); /* no rotation here */
    ASSERT_EQ(0, autolog_init(dir.c_str(), 5));
    std::atomic<int> sink_calls{0};
    tavbase_test_set_log_sink(
        [](int, const char *, int, const char *, void *c) { static_cast<std::atomic<int> *>(c)->fetch_add(1); },
        &sink_calls);
    const int threads = 8, per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; i++)
                error_output(LOG_INFO, "thread", t, "thread %d message %d %s", t, i, std::string(100, 'a' + t).c_str());
        });
    for (auto &th : pool)
        th.join();
    tavbase_test_set_log_sink(nullptr, nullptr);
    autolog_deinit();
    EXPECT_EQ(threads * per_thread, sink_calls.load());
    auto lines = lines_of(log());
    ASSERT_EQ((size_t)(threads * per_thread), lines.size());
    std::regex shape(".* INFO thread:(\\d) thread (\\d) message \\d+ ([a-h])+");
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(std::string(100, 'a' + std::stoi(m[1])), l.substr(l.size() - 100));
    }
}


/* ---- repeat collapsing ------------------------------------------------- */

/* Lines from a settable clock, seen both in the file and by the sink. */
struct CollapseTest : LogTest {
    captured cap;
    void SetUp() override
    {
        LogTest::SetUp();
        tavbase_test_set_clock_ms(50000);
        ASSERT_EQ(0, autolog_init(dir.c_str(), 5));
        tavbase_test_set_log_sink(capture_sink, &cap);
    }
    void TearDown() override
    {
        tavbase_test_clear_clock();
        LogTest::TearDown();
    }
    /* The file's lines without their time stamps. */
    std::vector<std::string> file_lines()
    {
        std::vector<std::string> out;
        for (const std::string &l : lines_of(log()))
            out.push_back(l.substr(l.find(' ', 11) + 1));
        return out;
    }
    std::vector<std::string> sink_lines()
    {
        std::lock_guard<std::mutex> guard(cap.lock);
        return cap.texts;
    }
};

/* Two places, so that one line's number shows where each came from. */
void ring_full(int n)
{
    for (int i = 0; i < n; i++)
        error_output(LOG_ERROR, "etw.cpp", 10, "proc ring buffer full\n");
}
void other_place() { error_output(LOG_INFO, "other.cpp", 20, "something else"); }

TEST_F(CollapseTest, FiveLinesASecondAndThenOneSummary)
{
    ring_full(1000);
    EXPECT_EQ(std::vector<std::string>(5, "etw.cpp:10 proc ring buffer full"), sink_lines());
    /* Still in the same second: counted only. */
    tavbase_test_set_clock_ms(50999);
    ring_full(1);
    EXPECT_EQ(5u, sink_lines().size());
    /* The next second's first line brings the count along before it. */
    tavbase_test_set_clock_ms(51000);
    ring_full(1);
    auto got = sink_lines();
    ASSERT_EQ(7u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 996 times", got[5]);
    EXPECT_EQ("etw.cpp:10 proc ring buffer full", got[6]);
    {
        std::lock_guard<std::mutex> guard(cap.lock);
        EXPECT_EQ(LOG_ERROR, cap.levels[5]) << "the summary has the place's level";
    }
    autolog_deinit();
    auto file = file_lines();
    ASSERT_EQ(7u, file.size());
    EXPECT_EQ("ERROR etw.cpp:10 last message repeated 996 times", file[5]);
    EXPECT_EQ("ERROR etw.cpp:10 proc ring buffer full", file[6]);
}

/* Only the same text from the same place is a repeat: a dump or a trace,
 * one place with a new text each time, writes every line. */
TEST_F(CollapseTest, DifferentTextsOrPlacesAreNoRepeats)
{
    for (int i = 0; i < 50; i++)
        error_output(LOG_INFO, "dump.cpp", 30, "%d.%d.%d.%d:%u-->%u", 10, 0, 0, i, 443u, 7u);
    for (int i = 0; i < 50; i++)
        error_output(LOG_INFO, "dump.cpp", 31, "%s %S", i % 2 ? "odd" : "even",
                     (const uint16_t *)(i % 2 ? u"x" : u"y"));
    for (int line = 100; line < 150; line++)
        error_output(LOG_INFO, "same.cpp", line, "the same text");
    /* Nor is a line without a file name: it has no place. */
    for (int i = 0; i < 10; i++)
        error_output(LOG_INFO, nullptr, 0, "no file");
    EXPECT_EQ(160u, sink_lines().size());
}

/* A place that changes its text first writes the count of the old one. */
TEST_F(CollapseTest, ANewTextFromThePlaceWritesTheOldCountFirst)
{
    for (int i = 0; i < 8; i++)
        error_output(LOG_WARNING, "dns.cpp", 5, "internal ip reach max size: %d", 1024);
    error_output(LOG_WARNING, "dns.cpp", 5, "internal ip reach max size: %d", 2048);
    auto got = sink_lines();
    ASSERT_EQ(7u, got.size());
    EXPECT_EQ("dns.cpp:5 last message repeated 3 times", got[5]);
    EXPECT_EQ("dns.cpp:5 internal ip reach max size: 2048", got[6]);
}

/* A place that falls silent has its count written by the next line of any
 * place once its second is over, or else when the log closes. */
TEST_F(CollapseTest, QuietPlacesAreSummarisedByOthersOrAtTheEnd)
{
    ring_full(7);
    tavbase_test_set_clock_ms(50500);
    other_place(); /* within the second: the count is not due yet */
    EXPECT_EQ(6u, sink_lines().size());
    tavbase_test_set_clock_ms(51000);
    other_place();
    auto got = sink_lines();
    ASSERT_EQ(8u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 2 times", got[6]);
    EXPECT_EQ("other.cpp:20 something else", got[7]);

    ring_full(9);
    autolog_deinit();
    got = sink_lines();
    ASSERT_EQ(14u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 4 times", got[13]);
    EXPECT_EQ("ERROR etw.cpp:10 last message repeated 4 times", file_lines().back());
}

/* A count whose second is over is written by autolog_flush_due (a
 * worker's timer calls it), and by a call of a place in full flood whose
 * own lines are only counted: a quiet spell shows the count. */
TEST_F(CollapseTest, ACountIsWrittenSoonAfterItsSecondWithoutAnotherLine)
{
    ring_full(7);
    tavbase_test_set_clock_ms(50999);
    autolog_flush_due();
    EXPECT_EQ(5u, sink_lines().size()) << "not due within the second";
    tavbase_test_set_clock_ms(51000);
    autolog_flush_due();
    auto got = sink_lines();
    ASSERT_EQ(6u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 2 times", got[5]);

    /* Another place floods from 52500 on; once the first place's second
     * (from 52000) is over, a counted line of the flood writes its count. */
    tavbase_test_set_clock_ms(52000);
    ring_full(8);
    tavbase_test_set_clock_ms(52500);
    for (int i = 0; i < 10; i++)
        error_output(LOG_INFO, "flood.cpp", 40, "flood");
    tavbase_test_set_clock_ms(53000);
    error_output(LOG_INFO, "flood.cpp", 40, "flood"); /* counted, not written */
    got = sink_lines();
    ASSERT_EQ(17u, got.size());
    EXPECT_EQ("flood.cpp:40 flood", got[15]);
    EXPECT_EQ("etw.cpp:10 last message repeated 3 times", got[16]);
    autolog_flush();
    EXPECT_EQ("flood.cpp:40 last message repeated 6 times", sink_lines().back());
}

/* A count of occurrences handed over at once is logged as that many calls
 * would be: lines up to the window's five, the rest counted, whatever the
 * place wrote before in its second. */
TEST_F(CollapseTest, ACountOfOccurrencesCollapsesAsSoManyCalls)
{
    struct times_case {
        int before;       /* single calls first, in the same second */
        uint64_t count;   /* then one call for this many */
        size_t lines;     /* lines written in all */
        uint64_t counted; /* in the summary */
    };
    const times_case cases[] = {
        {0, 1, 1, 0}, {0, 5, 5, 0}, {0, 1000000, 5, 999995}, {3, 10, 5, 8}, {7, 4, 5, 6}, {2, 2, 4, 0},
    };
    uint64_t clock = 50000;
    for (const times_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " then " + std::to_string(c.count));
        clock += 2000; /* a second of its own for each case */
        tavbase_test_set_clock_ms(clock);
        size_t start = sink_lines().size();
        ring_full(c.before);
        error_output_times(LOG_ERROR, "etw.cpp", 10, c.count, "proc ring buffer full\n");
        autolog_flush();
        auto got = sink_lines();
        std::vector<std::string> want(c.lines, "etw.cpp:10 proc ring buffer full");
        if (c.counted)
            want.push_back("etw.cpp:10 last message repeated " + std::to_string(c.counted) + " times");
        EXPECT_EQ(std::vector<std::string>(got.begin() + (long)start, got.end()), want);
    }
}

/* A dump someone asked for is written line by line: entries that print
 * the same text are not collapsed, nor counted; counts of other places
 * that are due go first. */
TEST_F(CollapseTest, UncollapsedLinesAreAllWritten)
{
    ring_full(6);
    tavbase_test_set_clock_ms(51000);
    for (int i = 0; i < 8; i++)
        error_output_uncollapsed(LOG_INFO, "impl.cpp", 50, "%s:%d-->%u", "10.0.0.1", 443, 1u);
    auto got = sink_lines();
    ASSERT_EQ(14u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 1 times", got[5]);
    for (size_t i = 6; i < got.size(); i++)
        EXPECT_EQ("impl.cpp:50 10.0.0.1:443-->1", got[i]) << i;
    autolog_deinit();
    EXPECT_EQ(14u, file_lines().size()) << "nothing left to summarise";
}

/* A clock that went back ends the window, as one that went forward. */
TEST_F(CollapseTest, AClockThatWentBackStartsANewSecond)
{
    ring_full(6);
    tavbase_test_set_clock_ms(40000);
    ring_full(1);
    auto got = sink_lines();
    ASSERT_EQ(7u, got.size());
    EXPECT_EQ("etw.cpp:10 last message repeated 1 times", got[5]);
}

/* Threads logging the same line at once: each occurrence is either a line
 * of its own or part of exactly one count. */
TEST_F(CollapseTest, EveryOccurrenceIsWrittenOrCountedOnce)
{
    tavbase_test_clear_clock(); /* a real clock: several seconds may pass */
    const int threads = 6, per_thread = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([] { ring_full(per_thread); });
    for (auto &th : pool)
        th.join();
    autolog_deinit();
    uint64_t accounted = 0;
    std::regex summary("etw.cpp:10 last message repeated (\\d+) times");
    for (const std::string &l : sink_lines()) {
        std::smatch m;
        if (std::regex_match(l, m, summary))
            accounted += std::stoull(m[1]);
        else if (l == "etw.cpp:10 proc ring buffer full")
            accounted++;
        else
            ADD_FAILURE() << l;
    }
    EXPECT_EQ((uint64_t)threads * per_thread, accounted);
    EXPECT_LT(sink_lines().size(), 100u);
    EXPECT_EQ(sink_lines().size(), file_lines().size());
}

/* Callers test the published threshold before they call error_output. */
TEST_F(LogTest, PublishedThresholdFollowsConfigAndOverride)
{
    home.write("config/log.ini", "[log]\nlevel = 1\n");
    ASSERT_EQ(0, autolog_init(dir.c_str(), 1));
    EXPECT_TRUE(tavbase_log_enabled(LOG_WARNING));
    EXPECT_FALSE(tavbase_log_enabled(LOG_INFO));
    tavbase_test_set_log_level(LOG_DEBUG);
    EXPECT_TRUE(tavbase_log_enabled(LOG_DEBUG));
    tavbase_test_set_log_level(-1);
    EXPECT_FALSE(tavbase_log_enabled(LOG_INFO));
    home.write("config/log.ini", "[log]\nlevel = 3\n");
    ASSERT_EQ(0, autolog_init(dir.c_str(), 1));
    EXPECT_TRUE(tavbase_log_enabled(LOG_DEBUG));
    home.remove("config/log.ini");
}

} // namespace
