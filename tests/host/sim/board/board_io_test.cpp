// Socket and pipe helpers of the launcher and its client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "board_io.h"

namespace {

// Each test gets a fresh directory. TearDown removes just the two names used here, and rmdir needs
// an empty directory, so a test that creates another file must remove it itself.
class BoardIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/board_io_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        ::unlink((dir_ + "/s").c_str());
        ::unlink((dir_ + "/file").c_str());
        ::rmdir(dir_.c_str());
    }

    std::string dir_;
};

// Everything the reader gets until the writer closes.
std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for(;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if(got <= 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
    }
}

TEST_F(BoardIoTest, WritesWholeThroughSocketsAndPipes) {
    // More than a socket or pipe buffer holds, so the writes come in parts.
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    struct Case {
        const char* name;
        bool socket;
    };
    for(const Case c : {Case{"socket", true}, Case{"pipe", false}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        if(c.socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else {
            ASSERT_EQ(::pipe(fds), 0);
            // pipe() returns the read end first, the reverse of what the code below expects.
            std::swap(fds[0], fds[1]); // fds[0] writes, fds[1] reads
        }
        const int writer = fds[0];
        const int reader = fds[1];
        std::string got;
        // Reading has to run alongside the writes: the text exceeds the buffer, so a lone writer
        // would block forever. `got` is touched by this thread only after the join.
        std::thread read_thread([&] { got = read_all(reader); });
        EXPECT_TRUE(board_io_write_all(writer, big));
        EXPECT_TRUE(board_io_send_line(writer, "status"));
        ::close(writer);
        read_thread.join();
        ::close(reader);
        // Seven is "status" plus the newline that board_io_send_line adds.
        EXPECT_EQ(got.size(), big.size() + 7);
        EXPECT_EQ(got.substr(big.size()), "status\n");
        // The first byte other than x sits exactly after the big text, so nothing was lost or
        // mixed in between the parts.
        EXPECT_EQ(got.find_first_not_of('x'), big.size());
    }
}

TEST_F(BoardIoTest, SocketWhosePeerLeftIsAFailureNotASignal) {
    // SIGPIPE keeps its default here: a write that raises it ends the test.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // The other end is already closed, so the write fails at once instead of waiting.
    EXPECT_FALSE(board_io_write_all(fds[0], "lost"));
    EXPECT_FALSE(board_io_send_line(fds[0], "lost"));
    ::close(fds[0]);
}

TEST_F(BoardIoTest, ListenAndConnectMeet) {
    const std::string path = dir_ + "/s";
    EXPECT_EQ(board_io_connect_unix(path), -1) << "nobody listens yet";
    EXPECT_FALSE(board_io_is_socket(path));

    const int listener = board_io_listen_unix(path, 1);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(board_io_is_socket(path));
    // The kernel queues the connection in the listener's backlog, so connect succeeds before
    // accept is called and one thread can play both sides.
    const int client = board_io_connect_unix(path);
    ASSERT_GE(client, 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_TRUE(board_io_send_line(client, "ping"));
    char buffer[5] = {};
    EXPECT_EQ(::read(served, buffer, sizeof(buffer)), 5);
    // The five bytes fill the buffer and leave no terminator, hence the explicit length.
    EXPECT_EQ(std::string(buffer, 5), "ping\n");
    ::close(served);
    ::close(client);
    ::close(listener);

    // A second listener takes the place of a stale socket file.
    const int again = board_io_listen_unix(path, 1);
    // Closing the first listener did not remove its file, so the path was still occupied when this
    // one was made.
    EXPECT_GE(again, 0);
    ::close(again);
}

TEST_F(BoardIoTest, RefusedPaths) {
    const std::string file = dir_ + "/file";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The 200-character name alone exceeds the 108 bytes that a Unix socket address has for its
    // path on Linux.
    const std::string too_long = dir_ + "/" + std::string(200, 'n');
    struct Case {
        const char* name;
        std::string path;
    };
    for(const Case& c : {Case{"plain file", file}, Case{"too long", too_long},
                         Case{"no folder", dir_ + "/none/s"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(board_io_connect_unix(c.path), -1);
        EXPECT_FALSE(board_io_is_socket(c.path));
    }
    // The same two paths must fail for a listener too, with -1 rather than a descriptor bound to a
    // shortened name.
    EXPECT_EQ(board_io_listen_unix(too_long, 1), -1);
    EXPECT_EQ(board_io_listen_unix(dir_ + "/none/s", 1), -1);
}

} // namespace
