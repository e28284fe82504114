/*
 * Keep-alive files on a POSIX system: nothing planted in var/run (a link,
 * a FIFO) is written through, and a var/run that is a link or another
 * user's folder is refused.
 */
#include "agent/tavbase/tavbase.h"
#include "tests/tavbase/keepalive_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

/* Nothing planted in var/run is written through: a link at a heartbeat's
 * name is replaced, not followed, and so is a FIFO at its temporary name
 * (a reader is kept open on it, so that writing into it would not block). */
TEST_F(KeepAliveTest, PlantedNamesAreReplacedNotWrittenThrough)
{
    ASSERT_EQ(0, load_keepalive_resource());
    home.write("outside", "outside\n");
    ASSERT_EQ(0, chmod(home.path("outside").c_str(), 0644));
    ASSERT_EQ(0, symlink(home.path("outside").c_str(), home.path("var/run/keepalive_clt_net").c_str()));
    ASSERT_EQ(0, mkfifo(home.path("var/run/keepalive_other.tmp").c_str(), 0600));
    int reader = open(home.path("var/run/keepalive_other.tmp").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(0, reg_module("clt_net", 180));
    EXPECT_EQ(0, reg_module("other", 30));
    close(reader);
    EXPECT_EQ("outside\n", home.read("outside"));
    EXPECT_EQ(0644, mode("outside"));
    const struct {
        const char *name, *tail;
    } beats[] = {{"var/run/keepalive_clt_net", " 180\n"}, {"var/run/keepalive_other", " 30\n"}};
    for (const auto &b : beats) {
        struct stat st;
        ASSERT_EQ(0, lstat(home.path(b.name).c_str(), &st)) << b.name;
        ASSERT_TRUE(S_ISREG(st.st_mode)) << b.name; /* before reading: a FIFO would block */
        EXPECT_EQ(0600u, st.st_mode & 07777) << b.name;
        EXPECT_NE(std::string::npos, home.read(b.name).find(b.tail)) << b.name;
    }
}

/* var/run must be the agent's own folder, not a link to another. */
TEST_F(KeepAliveTest, RunFolderThatIsALinkOrAnotherUsersIsRefused)
{
    home.write("elsewhere/keep", "");
    home.remove("var/run");
    ASSERT_EQ(0, symlink(home.path("elsewhere").c_str(), home.path("var/run").c_str()));
    EXPECT_NE(0, load_keepalive_resource());
    EXPECT_NE(0, reg_module("clt_net", 180));
    EXPECT_NE(0, access(home.path("elsewhere/keepalive_clt_net").c_str(), F_OK));

    home.remove("var/run");
    ASSERT_EQ(0, mkdir(home.path("var/run").c_str(), 0700));
    ASSERT_EQ(0, chown(home.path("var/run").c_str(), 65534, 65534));
    EXPECT_NE(0, load_keepalive_resource());
    EXPECT_NE(0, reg_module("clt_net", 180));
    EXPECT_NE(0, access(home.path("var/run/keepalive_clt_net").c_str(), F_OK));
}

} // namespace
