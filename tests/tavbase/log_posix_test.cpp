/*
 * The log on a POSIX system: it is opened only as the agent's own regular
 * file in the agent's own folder, and whatever else is planted there (a
 * link, a FIFO, another user's file, a linked folder) is left as it was.
 */
#include "agent/tavbase/tavbase.h"
#include "tests/tavbase/log_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

/* The log is opened only as the agent's own regular file in the agent's
 * own folder; whatever else is found there is left as it was.  A FIFO gets
 * a reader first, so that opening it for writing would not block. */
TEST_F(LogTest, RefusesWhatIsNotItsOwnFile)
{
    const std::string file = dir + "/clt_net.log";
    const struct {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(0, symlink(home.path("outside").c_str(), file.c_str())); }},
        {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(file.c_str(), 0600)); }},
        {"another user's file",
         [&] {
             home.write("var/log/agent/clt_net/clt_net.log", "theirs\n");
             ASSERT_EQ(0, chmod(file.c_str(), 0644));
             ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
         }},
        {"the folder a link",
         [&] {
             home.write("outside_dir/keep", "");
             home.remove("var/log/agent/clt_net");
             ASSERT_EQ(0, symlink(home.path("outside_dir").c_str(), dir.c_str()));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        home.write("outside", "outside\n");
        c.plant();
        int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        EXPECT_EQ(-1, autolog_init(dir.c_str(), 5));
        error_output(LOG_ERROR, "t", 1, "must not land in the planted file");
        autolog_deinit();
        if (reader >= 0)
            close(reader);
        EXPECT_EQ("outside\n", home.read("outside"));
        EXPECT_NE(0, access(home.path("outside_dir/clt_net.log").c_str(), F_OK));
        struct stat st;
        if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ("theirs\n", home.read("var/log/agent/clt_net/clt_net.log"));
            EXPECT_EQ(0644u, st.st_mode & 07777);
        }
        unlink(file.c_str());
        unlink(dir.c_str());
        mkdir(dir.c_str(), 0700);
    }
}

} // namespace
