// The board's command-line socket with a registry of the test's own: one
// shell per connection, sessions independent of each other, bytes passed
// unchanged, and every way a session can end.
#include "board_shell.h"
#include "cli_test_support.h"
#include "wait_until_ticked.h"

#include "cli/cli.h"
#include "core/kernel.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs during static initialisation, before any test. The tests assert it first, since nothing
// else here works without the core.
const bool core_ready = cli_test::register_core_environment(cli_test::Clock::Real);

// Written by test_motd and awaited by open_session, so both use this one constant.
constexpr const char greeting[] = "test board greeting";

void test_motd(void*) {
    const std::string text = std::string(greeting) + "\r\n";
    mivo_thread_stdout_write(text.data(), text.size());
}

// "say <words>": prints its arguments.
void command_say(PipeSide*, MivoString* args, void*) {
    const std::string text = std::string("said:") + mivo_string_get_cstr(args) + "\r\n";
    mivo_thread_stdout_write(text.data(), text.size());
}

// "raw": reads 256 bytes from the pipe and sends them back between < and >.
void command_raw(PipeSide* pipe, MivoString*, void*) {
    uint8_t bytes[256];
    // Tells the test that the command now owns the input; bytes sent earlier could still be taken
    // by the prompt.
    pipe_send(pipe, "ready\r\n", 7);
    if(pipe_receive(pipe, bytes, sizeof(bytes)) != sizeof(bytes))
        return;
    pipe_send(pipe, "<", 1);
    pipe_send(pipe, bytes, sizeof(bytes));
    pipe_send(pipe, ">", 1);
}

// "hold": runs until the pipe breaks (or Ctrl+C), and tells which it was.
std::atomic<bool> hold_saw_broken_pipe{false};
// Runs on a session's thread while the test polls the flag from its own, which is why the flag is
// atomic. Ctrl+C also ends the loop but leaves the flag false.
void command_hold(PipeSide* pipe, MivoString*, void*) {
    pipe_send(pipe, "holding\r\n", 9);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe))
        mivo_delay_ms(1);
    if(pipe_state(pipe) == PipeStateBroken)
        hold_saw_broken_pipe = true;
}

// "fill": returns once the pipe towards the shell is full, without reading.
void command_fill(PipeSide* pipe, MivoString*, void*) {
    pipe_send(pipe, "filling\r\n", 9);
    // The check for an open pipe lets the command end when the peer leaves before 1024 bytes have
    // gathered.
    while(pipe_state(pipe) == PipeStateOpen && pipe_bytes_available(pipe) < 1024)
        mivo_delay_ms(1);
}

// One connection to the socket, read with a safety deadline.
class Peer {
  public:
    explicit Peer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and one byte less than the field is copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // Kept as a flag because a gtest ASSERT can't be used in a constructor; the tests check
        // connected() themselves.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Peer() {
        close();
    }
    // A copy would close the same descriptor a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const {
        return connected_;
    }
    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a vanished server into a failed assertion instead of a SIGPIPE that
        // ends the test program.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close() {
        if(fd_ >= 0)
            ::close(fd_);
        // Makes a second call harmless, so a test may close early and still let the destructor
        // run.
        fd_ = -1;
    }
    // Reads until `text` has arrived (after what earlier waits consumed).
    bool wait_for(const std::string& text) {
        for(;;) {
            // Searches everything from consumed_ on, not just the newest chunk, so a text split
            // over two reads is still found. If "said:one" is found at offset 40, the next search
            // starts at 48.
            const size_t found = received_.find(text, consumed_);
            if(found != std::string::npos) {
                consumed_ = found + text.size();
                return true;
            }
            if(!read_some())
                return false;
        }
    }
    // True once the other end has closed the connection.
    bool wait_for_close() {
        // Output that arrives before the close is still added to received_. The loop also ends on
        // a timeout, but then closed_ is false and so is the result.
        while(read_some()) {
        }
        return closed_;
    }
    const std::string& received() const {
        return received_;
    }

  private:
    bool read_some() {
        if(closed_)
            return false;
        pollfd wait{fd_, POLLIN, 0};
        // The 20 seconds apply to each read, not to the whole wait, so a slow but steady stream
        // does not fail.
        if(::poll(&wait, 1, 20000) <= 0)
            return false; // a hang, not a timing
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
        // An orderly close and a receive error both count as closed.
        if(got <= 0) {
            closed_ = true;
            return false;
        }
        received_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
    // Offset just past the last match; never more than received_.size().
    size_t consumed_ = 0;
};

class BoardShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core_ready);
        // The process ID keeps test processes that run at the same time from sharing a socket.
        path_ = testing::TempDir() + "bsh" + std::to_string(::getpid()) + ".sock";
        registry_ = cli_registry_alloc();
        cli_registry_add_command(registry_, "say", CliCommandFlagDefault, command_say, nullptr);
        // Commands with this flag work on the pipe directly, while "say" prints through the
        // thread's standard output.
        cli_registry_add_command(registry_, "raw", CliCommandFlagDontAttachStdio, command_raw,
                                 nullptr);
        cli_registry_add_command(registry_, "hold", CliCommandFlagDontAttachStdio, command_hold,
                                 nullptr);
        cli_registry_add_command(registry_, "fill", CliCommandFlagDontAttachStdio, command_fill,
                                 nullptr);
        server_ = board_shell_alloc(path_.c_str(), registry_, test_motd, nullptr);
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override {
        // The server goes before the registry, because its sessions look up commands there. The
        // null check covers the test that frees the server itself.
        if(server_ != nullptr)
            board_shell_free(server_);
        if(registry_ != nullptr)
            cli_registry_free(registry_);
        ::unlink(path_.c_str());
    }

    // Waiting for the prompt means the shell is ready for input when the peer is returned.
    // Greeting and first prompt are already consumed, so a later wait for ">: " finds a new
    // prompt.
    std::unique_ptr<Peer> open_session() {
        auto peer = std::make_unique<Peer>(path_);
        EXPECT_TRUE(peer->connected());
        EXPECT_TRUE(peer->wait_for(greeting));
        EXPECT_TRUE(peer->wait_for(">: "));
        return peer;
    }
    // Sessions start and end on other threads, so the count is polled until it matches or 20
    // seconds have passed.
    bool sessions_become(size_t count) {
        return mivo_test::wait_until_ticked(
            [&] { return board_shell_get_session_count(server_) == count; }, 20000);
    }

    std::string path_;
    CliRegistry* registry_ = nullptr;
    BoardShell* server_ = nullptr;
};

TEST_F(BoardShellTest, EverySessionHasItsOwnShell) {
    auto a = open_session();
    auto b = open_session();
    EXPECT_TRUE(sessions_become(2));
    a->send("say one\r");
    b->send("say two\r");
    ASSERT_TRUE(a->wait_for("said:one"));
    ASSERT_TRUE(b->wait_for("said:two"));
    // Looks through all the text received so far, including what earlier waits consumed.
    EXPECT_EQ(a->received().find("said:two"), std::string::npos);
    EXPECT_EQ(b->received().find("said:one"), std::string::npos);
    // A half-typed line in one session is not seen by the other.
    a->send("sa");
    // If the sessions shared a line buffer, "sa" and "y three" would join to "say three". Here b
    // reports an unknown `y`, while a goes on to complete its own "say four".
    b->send("y three\r");
    ASSERT_TRUE(b->wait_for("could not find command `y`"));
    a->send("y four\r");
    EXPECT_TRUE(a->wait_for("said:four"));
}

TEST_F(BoardShellTest, HelpListsTheRegistry) {
    auto a = open_session();
    a->send("help\r");
    ASSERT_TRUE(a->wait_for("Available commands:"));
    // The prompt comes after the listing, so the whole list has arrived before the names are
    // looked up.
    ASSERT_TRUE(a->wait_for(">: "));
    for(const char* name : {"say", "raw", "hold", "exit"}) {
        EXPECT_NE(a->received().find(name), std::string::npos) << name;
    }
}

struct LeaveCase {
    const char* name;
    const char* bytes;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes, one
// of which is a control character.
void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardShellLeaveTest : public BoardShellTest,
                            public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(BoardShellLeaveTest, LeavingTheShellClosesOnlyThatConnection) {
    auto stays = open_session();
    auto leaves = open_session();
    leaves->send(GetParam().bytes);
    EXPECT_TRUE(leaves->wait_for_close());
    // One session is left, and the command below shows that it still answers.
    EXPECT_TRUE(sessions_become(1));
    stays->send("say still here\r");
    EXPECT_TRUE(stays->wait_for("said:still here"));
}

INSTANTIATE_TEST_SUITE_P(Ways, BoardShellLeaveTest,
                         ::testing::Values(LeaveCase{"exit", "exit\r"},
                                           LeaveCase{"ctrl_d", "\x04"}),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) {
                             // Becomes part of the test's name, so it may hold only letters,
                             // digits and underscores and must be unique.
                             return std::string(info.param.name);
                         });

TEST_F(BoardShellTest, PeerLeavingMidCommandEndsTheSession) {
    // The flag is global, so a value from an earlier test in the same process has to be cleared.
    hold_saw_broken_pipe = false;
    auto other = open_session();
    {
        auto leaving = open_session();
        leaving->send("hold\r");
        ASSERT_TRUE(leaving->wait_for("holding"));
        leaving->close();
    }
    // Shows that the running command itself noticed the loss. The steps after it check that its
    // session is gone, that the other one still works and that a new one can be opened.
    EXPECT_TRUE(mivo_test::wait_until_ticked([] { return hold_saw_broken_pipe.load(); }, 20000));
    EXPECT_TRUE(sessions_become(1));
    other->send("say after\r");
    EXPECT_TRUE(other->wait_for("said:after"));
    auto next = open_session();
    next->send("say next\r");
    EXPECT_TRUE(next->wait_for("said:next"));
}

TEST_F(BoardShellTest, PeerLeavingAtThePromptEndsTheSession) {
    {
        auto leaving = open_session();
        // No carriage return, so the line is unfinished when the end of the block destroys the
        // peer and closes its socket.
        leaving->send("say half a li");
    }
    EXPECT_TRUE(sessions_become(0));
}

TEST_F(BoardShellTest, EveryByteValuePassesUnchangedBothWays) {
    auto a = open_session();
    a->send("raw\r");
    ASSERT_TRUE(a->wait_for("ready\r\n"));
    std::string all;
    for(int value = 0; value < 256; value++)
        all.push_back(static_cast<char>(value));
    // Includes 0x03 and 0x04, which mean Ctrl+C and Ctrl+D at the prompt but must reach a running
    // command as plain data.
    a->send(all);
    // The expected text holds a zero byte; joining std::string objects keeps it, and the search
    // covers all 258 bytes.
    EXPECT_TRUE(a->wait_for("<" + all + ">"));
    EXPECT_TRUE(a->wait_for(">: "));
}

TEST_F(BoardShellTest, TelnetNegotiationBytesChangeNothingOnTheLine) {
    auto a = open_session();
    // WILL ECHO, DO SUPPRESS-GO-AHEAD, then a command.
    a->send(std::string("\xff\xfb\x01\xff\xfd\x03", 6) + "say plain\r");
    EXPECT_TRUE(a->wait_for("said:plain\r\n"));
}

TEST_F(BoardShellTest, InputWhileThePipeIsFullIsNotLost) {
    auto a = open_session();
    a->send("fill\r");
    ASSERT_TRUE(a->wait_for("filling"));
    // Typed ahead while the command runs: more than the pipe holds.
    const std::string words(3000, 'x');
    // 3005 bytes in all, against the 1024 that end the command. The rest has to be held back until
    // the shell reads again and then arrive in order.
    a->send("say " + words + "\r");
    EXPECT_TRUE(a->wait_for("said:" + words));
}

TEST_F(BoardShellTest, FreeingTheServerEndsLiveSessions) {
    auto a = open_session();
    auto b = open_session();
    b->send("hold\r");
    ASSERT_TRUE(b->wait_for("holding"));
    // One session sits at its prompt and the other is inside a command that ends only on Ctrl+C or
    // a broken pipe, so freeing has to break that pipe to finish.
    board_shell_free(server_);
    // Keeps TearDown from freeing the server twice.
    server_ = nullptr;
    EXPECT_TRUE(a->wait_for_close());
    EXPECT_TRUE(b->wait_for_close());
}

TEST(BoardShellSocket, APathTooLongForASocketIsRefused) {
    ASSERT_TRUE(core_ready);
    CliRegistry* registry = cli_registry_alloc();
    const std::string path = testing::TempDir() + std::string(200, 'p') + ".sock";
    // The refused call leaves the registry with the caller, who frees it next.
    EXPECT_EQ(board_shell_alloc(path.c_str(), registry, test_motd, nullptr), nullptr);
    cli_registry_free(registry);
}

TEST(BoardShellSocket, ASocketLeftByAnEarlierRunIsReplaced) {
    ASSERT_TRUE(core_ready);
    const std::string path = testing::TempDir() + "bshold" + std::to_string(::getpid()) + ".sock";
    {
        // A run that was killed leaves its socket file behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // bind creates the file and closing the descriptor does not remove it, so the path is
        // occupied with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    CliRegistry* registry = cli_registry_alloc();
    BoardShell* server = board_shell_alloc(path.c_str(), registry, test_motd, nullptr);
    ASSERT_NE(server, nullptr);
    {
        // The inner block closes this connection before the server is freed.
        Peer peer(path);
        ASSERT_TRUE(peer.connected());
        EXPECT_TRUE(peer.wait_for(">: "));
    }
    board_shell_free(server);
    cli_registry_free(registry);
    ::unlink(path.c_str());
}

} // namespace
