/*
 * INI files on a POSIX system: only a regular file is read, and anything
 * else (a FIFO with or without a writer, a device, a folder, a socket) is
 * refused at once with a line that names it; a link to a regular file is
 * followed.
 */
#include "agent/tavbase/tavbase.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_home.h"
#include "tests/tavbase/ini_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {


/* Opens FIFO for writing after three seconds, unless stopped before: a
 * reader still blocked on the FIFO by then is released, and `fired` says
 * it had been blocked. */
class FifoUnblocker {
public:
    explicit FifoUnblocker(const std::string &fifo)
        : thread_([this, fifo] {
              for (int i = 0; i < 300 && !stop_; i++)
                  usleep(10000);
              if (stop_)
                  return;
              fired = true;
              int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0)
                  close(fd);
          })
    {
    }
    ~FifoUnblocker()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> fired{false};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Each of these once blocked or never ended the reader: a FIFO without a
 * writer, a device that never reaches its end.  Each now gives null and one
 * error line naming the path and what it is, at once. */
TEST_F(IniTest, OnlyRegularFilesAreRead)
{
    std::string fifo = home.path("config/fifo.ini"), sock = home.path("config/sock.ini");
    home.write("config/real.ini", "[a]\nk = v\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, sizeof addr), 0);
    std::string link_to_fifo = home.path("config/link_fifo.ini");
    std::string link_to_real = home.path("config/link_real.ini");
    ASSERT_EQ(symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
    ASSERT_EQ(symlink(home.path("config/real.ini").c_str(), link_to_real.c_str()), 0);

    const struct {
        std::string path;
        const char *kind;
    } cases[] = {
        {fifo, "a FIFO"},
        {link_to_fifo, "a FIFO"},
        {"/dev/zero", "a character device"},
        {home.path("config"), "a folder"},
        {sock, "a socket"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        FifoUnblocker unblocker(fifo);
        EXPECT_EQ(nullptr, ini_file_load(c.path.c_str())) << c.path;
        EXPECT_FALSE(unblocker.fired) << c.path << ": the load waited for a writer";
        EXPECT_EQ(log.level_of("ini file " + c.path + " is " + c.kind + ", ignored"), LOG_ERROR)
            << c.path;
    }
    close(listener);

    /* A link to a regular file is followed: configuration may live elsewhere. */
    ini_file *ini = ini_file_load(link_to_real.c_str());
    ASSERT_NE(nullptr, ini);
    EXPECT_STREQ("v", ini_file_get(ini, "a", "k"));
    ini_file_free(ini);

    /* A missing file is common (defaults apply) and says nothing. */
    LogCapture quiet;
    EXPECT_EQ(nullptr, ini_file_load(home.path("config/missing.ini").c_str()));
    EXPECT_TRUE(quiet.lines().empty());
}

/* A FIFO that a writer keeps open and feeds is refused just the same: its
 * text is never taken for a configuration. */
TEST_F(IniTest, AFifoWithAWriterIsRefusedToo)
{
    std::string fifo = home.path("config/fed.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); /* lets the writer open */
    ASSERT_GE(reader, 0);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const char text[] = "[a]\nk = v\n";
    ASSERT_EQ(write(writer, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    EXPECT_EQ(nullptr, ini_file_load(fifo.c_str()));
    close(writer);
    close(reader);
}

} // namespace
