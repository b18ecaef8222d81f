// Commands as the shell runs them: on a thread of their own with their
// stack size and the pipe as stdio, or inline; the shell waits for them.
#include "cli_shell_harness.h"
#include "cli_test_support.h"

#include "cli/cli.h"
#include "cli/cli_shell.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using cli_test::ShellHarness;

// These tests sleep and delay for real, so they need a clock that runs by itself.
const bool core_ready = cli_test::register_core_environment(cli_test::Clock::Real);

// What a command found out about its surroundings while it ran, filled in by the handler itself.
struct Seen {
    std::string thread_name;
    uint32_t stack_size = 0;
    bool has_stdout = false;
    bool shell_thread = false;
    std::string args;
};
// There is no lock, so a test that checks what a command wrote first waits for the next prompt or
// for the shell to stop.
Seen seen;
// Set as the last step of the handlers that use it, so true means the handler got through its
// final write.
std::atomic<bool> command_done{false};

// Has to be called from inside the handler, because name, stack size and stdout are those of the
// calling thread.
void note(MivoString* args) {
    MivoThread* self = mivo_thread_get_current();
    seen.thread_name = mivo_thread_get_name(mivo_thread_get_current_id());
    seen.stack_size = mivo_thread_get_stack_size(self);
    seen.has_stdout = mivo_thread_get_stdout_callback() != nullptr;
    seen.args = mivo_string_get_cstr(args);
}

void write_text(const std::string& text) {
    mivo_thread_stdout_write(text.data(), text.size());
}

// Prints numbered lines through stdout, with pauses, so that any loss or
// reordering on the way to the pipe shows.
void command_count(PipeSide*, MivoString* args, void*) {
    note(args);
    for(int i = 0; i < 200; i++) {
        write_text("line " + std::to_string(i) + "\r\n");
        if(i % 50 == 0)
            mivo_delay_ms(5);
    }
    // The shell adds the line break before its prompt, which is why the expected text has "\r\n"
    // after this.
    write_text("no newline at the end");
    command_done = true;
}

// Uses the pipe directly; its own stdout is not the pipe.
void command_raw(PipeSide* pipe, MivoString* args, void*) {
    note(args);
    const char text[] = "raw bytes";
    // The size of the array includes the terminating zero; subtracting one sends just the nine
    // characters.
    pipe_send(pipe, text, sizeof(text) - 1);
}

void command_inline(PipeSide*, MivoString* args, void* context) {
    note(args);
    // Only marks that the handler ran. Which thread it ran on is judged from the noted thread
    // name.
    seen.shell_thread = true;
    write_text("inline");
}

// Echoes what it reads from stdin until it reads a '.'.
void command_read(PipeSide*, MivoString* args, void*) {
    note(args);
    for(;;) {
        char c = 0;
        // Waits without limit for one byte; any other result ends the loop, so the command returns
        // instead of spinning.
        if(mivo_thread_stdin_read(&c, 1, MivoWaitForever) != 1)
            break;
        if(c == '.')
            break;
        // The brackets frame each byte, so even an invisible one such as ESC can be counted and
        // placed.
        write_text(std::string("<") + c + ">");
    }
}

// Runs until Ctrl+C or until the other side goes away.
void command_wait_for_stop(PipeSide* pipe, MivoString* args, void*) {
    note(args);
    write_text("waiting\r\n");
    // Each poll also consumes a waiting byte, so keys other than Ctrl+C are swallowed while this
    // runs.
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe))
        mivo_delay_ms(5);
    // After the peer has left, this write goes to a broken pipe and must still return, or
    // command_done stays false.
    write_text("stopped");
    command_done = true;
}

// Console functions of the C library, as command handlers use them.
void command_console(PipeSide*, MivoString* args, void*) {
    note(args);
    printf("%s=%d\r\n", "value", 42);
    // puts adds only "\n", so the "\r" in the text completes the line ending.
    puts("from puts\r");
    putchar('[');
    // The arguments are printed as data. The test passes "%d %s", which must come out unchanged.
    printf("%s", mivo_string_get_cstr(args));
    putchar(']');
    // The last character has no newline after it and could otherwise stay in the C library's
    // buffer when the command ends.
    fflush(stdout);
}

class ShellCommands : public testing::Test {
  protected:
    void SetUp() override {
        // The records are globals shared by the tests, so they are cleared before a shell can run
        // anything.
        seen = {};
        command_done = false;
        registry = cli_registry_alloc();
        // 3072 differs from the 2048 given to the others, so a stack size taken from the wrong
        // command would show.
        cli_registry_add_command_ex(registry, "count", CliCommandFlagDefault, command_count,
                                    nullptr, 3072);
        cli_registry_add_command_ex(registry, "raw", CliCommandFlagDontAttachStdio, command_raw,
                                    nullptr, 2048);
        cli_registry_add_command(registry, "inline", CliCommandFlagUseShellThread, command_inline,
                                 nullptr);
        cli_registry_add_command_ex(registry, "read", CliCommandFlagDefault, command_read, nullptr,
                                    2048);
        cli_registry_add_command_ex(registry, "wait", CliCommandFlagDefault, command_wait_for_stop,
                                    nullptr, 2048);
        cli_registry_add_command_ex(registry, "console", CliCommandFlagDefault, command_console,
                                    nullptr, 2048);
        harness = new ShellHarness(registry);
        harness->start();
    }
    void TearDown() override {
        // The harness goes first because its shell was given the registry.
        delete harness;
        cli_registry_free(registry);
    }

    CliRegistry* registry = nullptr;
    ShellHarness* harness = nullptr;
};

TEST_F(ShellCommands, CommandRunsOnItsOwnThreadAndOutputArrivesInOrder) {
    harness->send("count a b\r");
    // Waits for the unique end of the output and then compares the whole text, echo included, so a
    // lost, doubled or swapped line fails.
    std::string out = harness->read_until("no newline at the end\r\n>: ");
    std::string expected = "count a b\r\n";
    for(int i = 0; i < 200; i++)
        expected += "line " + std::to_string(i) + "\r\n";
    expected += "no newline at the end\r\n>: ";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(seen.thread_name, "count");
    EXPECT_EQ(seen.stack_size, 3072u);
    EXPECT_TRUE(seen.has_stdout);
    EXPECT_EQ(seen.args, "a b");
}

TEST_F(ShellCommands, ConsoleOutputOfACommandReachesThePipe) {
    harness->send("console %d %s\r");
    EXPECT_EQ(harness->read_until(">: "),
              "console %d %s\r\nvalue=42\r\nfrom puts\r\n[%d %s]\r\n>: ");
}

TEST_F(ShellCommands, PromptComesOnlyAfterTheCommandEnded) {
    harness->send("wait\r");
    // The command must be running before Ctrl+C is sent; otherwise the shell's own line editor
    // could take the key.
    harness->read_until("waiting\r\n");
    // Gives a prompt that comes too early 50 ms to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(harness->read_available(), "") << "the shell prints nothing while the command runs";
    harness->send("\x03");
    EXPECT_EQ(harness->read_until(">: "), "stopped\r\n>: ");
    EXPECT_TRUE(command_done);
}

TEST_F(ShellCommands, KeysGoToTheRunningCommand) {
    harness->send("read\r");
    harness->read_until("read\r\n");
    // These are six bytes: a, b, the three of the Up key, and the '.' that ends the command. The
    // first five must come back framed.
    harness->send("ab\x1b[A.");
    // No echo, no history move: every byte reached the command.
    EXPECT_EQ(harness->read_until(">: "), "<a><b><\x1b><[><A>\r\n>: ");
    // The shell takes keys again afterwards.
    harness->send("x");
    EXPECT_EQ(harness->read_until("x"), "x");
}

TEST_F(ShellCommands, CommandWithoutStdioUsesThePipe) {
    harness->send("raw\r");
    EXPECT_EQ(harness->read_until(">: "), "raw\r\nraw bytes\r\n>: ");
    EXPECT_EQ(seen.thread_name, "raw");
    EXPECT_EQ(seen.stack_size, 2048u);
    EXPECT_FALSE(seen.has_stdout);
}

TEST_F(ShellCommands, InlineCommandRunsOnTheShellThread) {
    harness->send("inline\r");
    // The first "inline" is the echo of the typed line, the second is the command's output.
    EXPECT_EQ(harness->read_until(">: "), "inline\r\ninline\r\n>: ");
    EXPECT_EQ(seen.thread_name, "CliShell");
}

TEST_F(ShellCommands, PeerLeavingDuringACommandEndsTheShell) {
    harness->send("wait\r");
    harness->read_until("waiting\r\n");
    // The polling loop of the command sees the broken pipe and returns; only then can the shell
    // end.
    harness->close_user_side();
    EXPECT_TRUE(harness->wait_stopped());
    EXPECT_TRUE(command_done);
}

TEST_F(ShellCommands, KeysTypedBeforeThePeerLeftAreStillHandled) {
    // The line is still in the pipe when the peer leaves, so the shell has to read what is queued
    // before it acts on the break.
    harness->send("inline\r");
    harness->close_user_side();
    EXPECT_TRUE(harness->wait_stopped());
    EXPECT_TRUE(seen.shell_thread);
}

TEST_F(ShellCommands, CommandsWaitForTheLoader) {
    // The record must exist beforehand, or this assertion stops the test.
    ASSERT_TRUE(mivo_record_destroy("loader"));
    harness->send("inline\r");
    // The echo shows that the shell has taken the line, so the wait below measures the held-back
    // command and not a slow start.
    harness->read_until("inline\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(seen.shell_thread) << "ran before the loader existed";
    // Releases the waiting command and also puts the record back for later tests.
    mivo_record_create("loader", nullptr);
    EXPECT_EQ(harness->read_until(">: "), "inline\r\n>: ");
    EXPECT_TRUE(seen.shell_thread);
}

// --- Start and end of a shell -------------------------------------------------

void motd(void* context) {
    // The context is the counter itself, so a test can tell how often the greeting was asked for.
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

TEST(ShellLifecycle, BrokenPipeAtStartEndsAtOnceAndFreesThePipeEnd) {
    CliRegistry* registry = cli_registry_alloc();
    PipeSideBundle pipe = pipe_alloc(64, 1);
    pipe_free(pipe.alices_side);

    // Measured while the pipe is still allocated. Freeing only the shell would not raise the
    // figure above this; the pipe's own memory has to come back too.
    const size_t free_before = memmgr_get_free_heap();
    std::atomic<int> greeted{0};
    CliShell* shell = cli_shell_alloc(motd, &greeted, pipe.bobs_side, registry, nullptr);
    // Has to come before the start, since changing this on a running shell halts.
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    EXPECT_EQ(greeted, 0) << "nothing printed, no greeting";
    // The last pipe end is gone, so everything the pipe held came back.
    EXPECT_GT(memmgr_get_free_heap(), free_before);
    cli_registry_free(registry);
}

TEST(ShellLifecycle, RunOnPipeServesUntilThePeerLeaves) {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "inline", CliCommandFlagUseShellThread, command_inline,
                             nullptr);
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    std::atomic<int> greeted{0};
    std::atomic<bool> ended{false};

    // The call serves the pipe until the peer leaves, so it needs a thread of its own while the
    // test plays the user.
    std::thread transport([&] {
        cli_test::run_in_thread([&] {
            cli_shell_run_on_pipe(pipe.bobs_side, registry, "board", motd, &greeted);
            ended = true;
        });
    });
    PipeSide* user = pipe.alices_side;
    pipe_send(user, "inline\r", 7);
    std::string out;
    mivo_test::wait_until([&] {
        char buffer[256];
        // Asking for no more than is available, or than the buffer holds, keeps the receive from
        // waiting for further bytes.
        while(size_t n = pipe_bytes_available(user))
            out.append(buffer, pipe_receive(user, buffer, std::min(n, sizeof(buffer))));
        // "\r\nboard>: " is 10 characters long, so a search from index 10 skips the first prompt
        // and succeeds only at the second one, after the command.
        return out.find("board>: ", 10) != std::string::npos;
    });
    EXPECT_EQ(out, "\r\nboard>: inline\r\ninline\r\nboard>: ");
    EXPECT_FALSE(ended);
    // This is what ends the serving call; the thread is joined before the other end is freed.
    pipe_free(user);
    transport.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(greeted, 1);
    // The pipe end stays the caller's.
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    pipe_free(pipe.bobs_side);
    cli_registry_free(registry);
}

// The handler can be called from the shell's thread, so the collected text is guarded.
std::mutex log_mutex;
std::string log_text;

void capture_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

TEST(ShellLifecycle, StartAndStopAreLoggedAtDebugLevel) {
    // Level and handlers are global, so the old level is kept and put back afterwards.
    const MivoLogLevel level = mivo_log_get_level();
    mivo_log_set_level(MivoLogLevelDebug);
    const MivoLogHandler handler = {capture_log, nullptr};
    ASSERT_TRUE(mivo_log_add_handler(handler));
    CliRegistry* registry = cli_registry_alloc();
    {
        // The harness is destroyed before the handler is removed, so messages logged up to that
        // point are still captured.
        ShellHarness harness(registry);
        harness.start();
        harness.send("exit\r");
        ASSERT_TRUE(harness.wait_stopped());
    }
    mivo_log_remove_handler(handler);
    mivo_log_set_level(level);
    cli_registry_free(registry);

    std::lock_guard<std::mutex> lock(log_mutex);
    const size_t started = log_text.find("[D][CliShell] \033[0mStarted\r\n");
    const size_t stopped = log_text.find("[D][CliShell] \033[0mStopped\r\n");
    EXPECT_NE(started, std::string::npos) << testing::PrintToString(log_text);
    EXPECT_NE(stopped, std::string::npos) << testing::PrintToString(log_text);
    EXPECT_LT(started, stopped);
}

TEST(ShellLifecycle, NotificationAfterTheShellEndedReturns) {
    CliRegistry* registry = cli_registry_alloc();
    ShellHarness harness(registry);
    harness.start();
    harness.send("exit\r");
    ASSERT_TRUE(harness.wait_stopped());
    MivoString* text = mivo_string_alloc_set_str("late");
    // The shell has ended but its object still exists; with no shell left to print the text, the
    // call must return instead of waiting.
    cli_shell_notification_print(harness.shell(), text);
    mivo_string_free(text);
    cli_registry_free(registry);
}

TEST(ShellLifecycle, ManyNotifiersAtOnceAreAllPrinted) {
    CliRegistry* registry = cli_registry_alloc();
    ShellHarness harness(registry);
    harness.start();
    std::vector<std::thread> notifiers;
    for(int i = 0; i < 12; i++) {
        // The number is captured by value because the loop variable changes while the threads run.
        // The harness can be captured by reference, since the threads are joined before it goes.
        notifiers.emplace_back([&harness, i] {
            MivoString* text = mivo_string_alloc_printf("n%d", i);
            cli_shell_notification_print(harness.shell(), text);
            // The text is freed right after the call, so the print must be finished with it by the
            // time it returns.
            mivo_string_free(text);
        });
    }
    for(std::thread& t : notifiers)
        t.join();
    // Taken without further waiting: once the threads are joined, their notifications must already
    // be in the pipe.
    const std::string out = harness.read_available();
    // The order of the threads is open, so each text is searched for separately. The colour reset
    // after the number keeps "n1" from matching "n10" or "n11".
    for(int i = 0; i < 12; i++)
        EXPECT_NE(out.find("[notification]\033[0m n" + std::to_string(i) + "\033[0m"),
                  std::string::npos)
            << i;
    cli_registry_free(registry);
}

} // namespace
