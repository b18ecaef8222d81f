// Pipes on the controllable clock: blocking sends and receives, breaking,
// event-loop callbacks, stdio, copy-until and freeing.
#include "loop_test_env.h"

#include "core/memmgr.h"
#include "toolbox/pipe.h"

#include <gmock/gmock.h>

#include <cstring>

using loop_test::advance;
using loop_test::Journal;
using loop_test::LoopThread;
using loop_test::settle_until;
using loop_test::Worker;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Shared fixture: the parameterised copy tests derive from it and the misuse tests alias it, so
// env_start has run before any of their pipes, workers or loop threads exist.
class PipeTest : public testing::Test {
  protected:
    void SetUp() override {
        loop_test::env_start();
    }
};

TEST_F(PipeTest, BytesTravelBothWays) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateOpen);
    EXPECT_EQ(pipe_send(pipe.alices_side, "hello", 5), 5u);
    EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 5u);
    // Room is counted in the direction the side sends: of 16 bytes, 5 wait unread for Bob, which
    // leaves 11.
    EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 11u);
    // The two directions are buffered separately, so Alice's own unread bytes do not show up as
    // data for her to receive.
    EXPECT_EQ(pipe_bytes_available(pipe.alices_side), 0u);
    EXPECT_EQ(pipe_send(pipe.bobs_side, "hi", 2), 2u);

    char buffer[8] = {};
    EXPECT_EQ(pipe_receive(pipe.bobs_side, buffer, 5), 5u);
    EXPECT_STREQ(buffer, "hello");
    // Without clearing, the two bytes of "hi" would land over "hello" and the string comparison
    // would see "hillo".
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(pipe_receive(pipe.alices_side, buffer, 2), 2u);
    EXPECT_STREQ(buffer, "hi");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, EachSideReceivesWithItsOwnSettings) {
    PipeSideBundle pipe = pipe_alloc_ex({4, 1}, {32, 1});
    // Alice receives through 4 bytes, Bob through 32.
    EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 4u);
    // A side is told how much it can send, which is its partner's receiving capacity, so the two
    // numbers appear crossed over.
    EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u);
    pipe_free(pipe.bobs_side);
    pipe_free(pipe.alices_side);
}

TEST_F(PipeTest, PartialReceiveReturnsWhatArrivedSoonAfterThePartnerIsFreed) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    // SIZE_MAX stands for "not returned yet"; no receive of 4 bytes can produce it, so the polling
    // below can tell waiting from finished.
    std::atomic<size_t> received{SIZE_MAX};
    std::atomic<uint32_t> returned_at{0};
    char buffer[4] = {};
    Worker receiver([&] {
        received = pipe_receive(pipe.bobs_side, buffer, 4);
        // The tick is taken on the worker itself, so the later bound measures when the receive
        // returned and not when the polling loop noticed it.
        returned_at = mivo_get_tick();
    });
    ASSERT_EQ(pipe_send(pipe.alices_side, "ab", 2), 2u);
    advance(250);
    EXPECT_EQ(received.load(), SIZE_MAX); // still waiting for the rest

    const uint32_t freed_at = mivo_get_tick();
    pipe_free(pipe.alices_side);
    EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);
    // Stepping one tick at a time lets the receiver wake close to its real deadline. The limit of
    // 150 ends the loop even if the receive does not return.
    for(int tick = 0; tick < 150 && received.load() == SIZE_MAX; ++tick) {
        advance(1);
    }
    // The receiver stores its count before its tick, so the loop above can end between the two
    // stores. Joining here makes both values, and the buffer, final before they are checked.
    receiver.wait();
    EXPECT_EQ(received.load(), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_LE(returned_at.load() - freed_at, 100u);

    // Sends on the remaining side come back short once nothing fits.
    std::vector<char> big(40, 'x');
    // This reuses the counter, which still holds 2 from the receive, so it cannot serve as a
    // "still waiting" mark. The clock is therefore moved a fixed 150 ticks and the result read
    // after the wait.
    Worker sender([&] { received = pipe_send(pipe.bobs_side, big.data(), big.size()); });
    for(int tick = 0; tick < 150; ++tick)
        advance(1);
    sender.wait();
    // Nobody reads Alice's direction any more, so exactly its 16-byte capacity is accepted out of
    // the 40 offered.
    EXPECT_EQ(received.load(), 16u);
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, FreeingBothSidesInEitherOrderReturnsTheHeapToItsBaseline) {
    for(bool alice_first : {true, false}) {
        // Measured anew for each order, before the pipe is allocated, so one round's result does
        // not depend on the other.
        const size_t baseline = memmgr_get_free_heap();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        EXPECT_LT(memmgr_get_free_heap(), baseline);
        // Four bytes are left unread on purpose: the heap must return to its baseline even when a
        // pipe is freed with data inside.
        pipe_send(pipe.alices_side, "data", 4);
        pipe_free(alice_first ? pipe.alices_side : pipe.bobs_side);
        // Freeing one side must not release everything, because the partner can still use what
        // remains of the pipe.
        EXPECT_LT(memmgr_get_free_heap(), baseline);
        pipe_free(alice_first ? pipe.bobs_side : pipe.alices_side);
        EXPECT_EQ(memmgr_get_free_heap(), baseline) << (alice_first ? "Alice first" : "Bob first");
    }
}

// --- Event-loop callbacks -----------------------------------------------------------

struct SideWatch {
    PipeSide* side;
    Journal* journal;
    // Counted down by on_broken_level, which detaches on reaching zero: 3 detaches inside the
    // third call, while a start of -1 moves away from zero and leaves detaching to the test.
    int broken_calls_until_detach;
};

void on_data(PipeSide* side, void* context) {
    SideWatch* watch = static_cast<SideWatch*>(context);
    char buffer[32] = {};
    // A receive waits for its whole length, so asking for just what is available keeps the loop
    // thread from blocking. The 32-byte buffer matches the capacity of the pipe this callback
    // drains, so the count fits.
    size_t got = pipe_receive(side, buffer, pipe_bytes_available(side));
    watch->journal->add("data:" + std::string(buffer, got));
}

void on_broken_level(PipeSide* side, void* context) {
    SideWatch* watch = static_cast<SideWatch*>(context);
    watch->journal->add("broken");
    // The call is journalled before the countdown, so the detaching call is recorded too.
    if(--watch->broken_calls_until_detach == 0) {
        pipe_detach_from_event_loop(side);
    }
}

TEST_F(PipeTest, DataArrivedAndLevelBrokenCallbacksRunInTheLoopUntilDetached) {
    Journal journal;
    PipeSideBundle pipe = pipe_alloc(32, 1);
    SideWatch watch{pipe.bobs_side, &journal, 3};
    LoopThread thread([&](MivoEventLoop* loop) {
        // Attaching comes first because setting a callback on a detached side halts, and the
        // context is set before the callbacks that cast it to SideWatch.
        pipe_attach_to_event_loop(pipe.bobs_side, loop);
        pipe_set_callback_context(pipe.bobs_side, &watch);
        pipe_set_data_arrived_callback(pipe.bobs_side, on_data, static_cast<MivoEventLoopEvent>(0));
        pipe_set_broken_callback(pipe.bobs_side, on_broken_level,
                                 static_cast<MivoEventLoopEvent>(0));
    });
    thread.start();
    advance(10);
    // An open, empty pipe must trigger neither callback.
    EXPECT_THAT(journal.take(), IsEmpty());

    pipe_send(pipe.alices_side, "ping", 4);
    ASSERT_TRUE(settle_until([&] { return journal.size() == 1; }));
    EXPECT_THAT(journal.take(), ElementsAre("data:ping"));

    // The broken level holds for good: one call per pass until the side
    // detaches (here from inside its third call).
    pipe_free(pipe.alices_side);
    ASSERT_TRUE(settle_until([&] { return journal.size() == 3; }));
    // By now the third call has detached the side; ten more ticks would let a fourth "broken"
    // reach the journal if detaching had not stopped the calls.
    advance(10);
    EXPECT_THAT(journal.take(), ElementsAre("broken", "broken", "broken"));
    thread.stop();
    pipe_free(pipe.bobs_side);
}

TEST_F(PipeTest, EdgeBrokenCallbackRunsOnce) {
    Journal journal;
    PipeSideBundle pipe = pipe_alloc(32, 1);
    SideWatch watch{pipe.alices_side, &journal, -1};
    LoopThread thread(
        [&](MivoEventLoop* loop) {
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_set_callback_context(pipe.alices_side, &watch);
            // With the edge flag the callback reports the change to broken, not the lasting state,
            // so one journal entry is expected where the level variant would keep adding them.
            pipe_set_broken_callback(pipe.alices_side, on_broken_level, MivoEventLoopEventFlagEdge);
        },
        [&](MivoEventLoop*) { pipe_detach_from_event_loop(pipe.alices_side); });
    thread.start();
    pipe_free(pipe.bobs_side);
    ASSERT_TRUE(settle_until([&] { return journal.size() == 1; }));
    // Time for a repeated call to show itself; the journal must still hold a single entry.
    advance(20);
    EXPECT_THAT(journal.take(), ElementsAre("broken"));
    thread.stop();
    pipe_free(pipe.alices_side);
}

// --- Standard input and output ---------------------------------------------------------

TEST_F(PipeTest, ASideInstalledAsStdioCarriesTheThreadsOutputAndInput) {
    PipeSideBundle pipe = pipe_alloc(64, 1);
    static PipeSide* side;
    // The thread body is a lambda without captures, as a plain function pointer requires, so it
    // shares its data through statics. They are assigned separately from their declarations so
    // that a repeated run starts with fresh values.
    side = pipe.bobs_side;
    static std::atomic<size_t> read_count;
    read_count = SIZE_MAX;
    static char read_back[4];
    MivoThread* worker = mivo_thread_alloc_ex(
        "PipeStdio", 8192,
        [](void*) -> int32_t {
            pipe_install_as_stdio(side);
            mivo_thread_stdout_write("abc", 3);
            mivo_thread_stdout_write("\n", 1);
            mivo_thread_stdout_write("def\n", 4);
            // A read through a pipe waits for the whole length, whatever the time-out.
            read_count = mivo_thread_stdin_read(read_back, 4, 0);
            return 0;
        },
        nullptr);
    mivo_thread_start(worker);
    char out[16] = {};
    // One receive gathers the three writes of 3, 1 and 4 bytes. The rest of the 16-byte array
    // stays zero and terminates the string for the comparison.
    ASSERT_EQ(pipe_receive(pipe.alices_side, out, 8), 8u);
    EXPECT_STREQ(out, "abc\ndef\n");
    pipe_send(pipe.alices_side, "xy", 2);
    advance(300);
    // Two of the four requested bytes have arrived, and even after 300 ticks the read with
    // time-out 0 has not returned.
    EXPECT_EQ(read_count.load(), SIZE_MAX);
    pipe_send(pipe.alices_side, "zw", 2);
    ASSERT_TRUE(settle_until([&] { return read_count.load() == 4; }));
    EXPECT_EQ(std::string(read_back, 4), "xyzw");
}

// --- Copy until a delimiter --------------------------------------------------------------

struct CopyCase {
    const char* name;
    const char* input;
    const char* delimiter;
    // True when the delimiter was found, false when the source ended first. The expected copy is
    // checked in both cases.
    bool expected_result;
    const char* expected_copy;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw contents.
void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.name;
}

class PipeCopyUntilTest : public PipeTest, public testing::WithParamInterface<CopyCase> {};

TEST_P(PipeCopyUntilTest, CopiesWhatComesBeforeTheDelimiter) {
    const CopyCase& c = GetParam();
    PipeSideBundle source = pipe_alloc(64, 1);
    PipeSideBundle destination = pipe_alloc(64, 1);
    pipe_send(source.alices_side, c.input, std::strlen(c.input));
    pipe_free(source.alices_side); // the input ends here

    std::atomic<int> result{-1};
    // The copy may wait on the clock, so it runs on a worker while this thread advances the ticks.
    Worker copier([&] {
        result = pipe_copy_until(source.bobs_side, destination.alices_side, c.delimiter) ? 1 : 0;
    });
    for(int tick = 0; tick < 300 && result.load() < 0; ++tick)
        advance(1);
    copier.wait();
    EXPECT_EQ(result.load(), c.expected_result ? 1 : 0);

    // Sized by what is available, so the receive has nothing to wait for, and any surplus byte in
    // the destination shows up as a mismatch.
    std::string copied(pipe_bytes_available(destination.bobs_side), '\0');
    pipe_receive(destination.bobs_side, copied.data(), copied.size());
    EXPECT_EQ(copied, c.expected_copy);

    pipe_free(source.bobs_side);
    pipe_free(destination.alices_side);
    pipe_free(destination.bobs_side);
}

// In ">>: " the second ">" breaks the match begun by the first but starts a new one, so the
// delimiter is found and one ">" is copied. "aaab" does contain "aab" from its second byte, yet
// the copy passes it by and sends all four bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, PipeCopyUntilTest,
    testing::Values(CopyCase{"CrInsideLine", "a\rb\r\n", "\r\n", true, "a\rb"},
                    CopyCase{"RestStaysInSource", "a\rb\r\nrest", "\r\n", true, "a\rb"},
                    CopyCase{"EmptyLine", "\r\n", "\r\n", true, ""},
                    CopyCase{"NoDelimiter", "no end", "\r\n", false, "no end"},
                    // A partial match still held back when the source breaks is not sent.
                    CopyCase{"BrokenInsideDelimiter", "line\r", "\r\n", false, "line"},
                    CopyCase{"Prompt", "out>: ", ">: ", true, "out"},
                    CopyCase{"PromptStartInText", "a>b>: ", ">: ", true, "a>b"},
                    CopyCase{"PromptStartTwice", ">>: ", ">: ", true, ">"},
                    // No back-tracking: exact only when the first byte does not recur.
                    CopyCase{"RecurringFirstByteMisses", "aaab", "aab", false, "aaab"},
                    CopyCase{"SingleByte", "x;", ";", true, "x"}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST_F(PipeTest, CopyUntilDiscardsWithoutDestinationAndLeavesTheRest) {
    PipeSideBundle source = pipe_alloc(64, 1);
    // 13 bytes: 7 of text, 2 of delimiter and the 4 that must remain. As the delimiter is already
    // in the pipe, the copy can run on this thread without a worker.
    pipe_send(source.alices_side, "skip me\r\nkeep", 13);
    EXPECT_TRUE(pipe_copy_until(source.bobs_side, nullptr, "\r\n"));
    char rest[8] = {};
    EXPECT_EQ(pipe_receive(source.bobs_side, rest, 4), 4u);
    EXPECT_STREQ(rest, "keep");
    pipe_free(source.alices_side);
    pipe_free(source.bobs_side);
}

TEST_F(PipeTest, CopyUntilFailsOnAShortSendToTheDestination) {
    PipeSideBundle source = pipe_alloc(64, 1);
    // Room for one byte: of "abc" the first fits and the next does not. With the partner freed,
    // the send comes back short instead of waiting for a reader.
    PipeSideBundle destination = pipe_alloc(1, 1);
    pipe_free(destination.bobs_side); // nobody drains the destination
    // The source stays open and holds a complete delimiter, so a false result can come from the
    // destination alone.
    pipe_send(source.alices_side, "abc\r\n", 5);
    std::atomic<int> result{-1};
    Worker copier([&] {
        result = pipe_copy_until(source.bobs_side, destination.alices_side, "\r\n") ? 1 : 0;
    });
    for(int tick = 0; tick < 300 && result.load() < 0; ++tick)
        advance(1);
    copier.wait();
    EXPECT_EQ(result.load(), 0);
    pipe_free(source.alices_side);
    pipe_free(source.bobs_side);
    pipe_free(destination.alices_side);
}

// --- Misuse -------------------------------------------------------------------------------

using PipeDeathTest = PipeTest;

// Runs one misuse on a loop thread, as attaching and detaching need a loop. The condition that is
// never true keeps this thread waiting while the step halts the process; if nothing halts, the
// function returns and the death test fails.
void in_loop_thread(LoopThread::Step misuse) {
    static LoopThread thread;
    thread.start();
    thread.post_async(std::move(misuse));
    settle_until([] { return false; });
}

TEST_F(PipeDeathTest, MisuseHalts) {
    const std::vector<std::pair<const char*, LoopThread::Step>> cases = {
        {"freeing an attached side",
         [](MivoEventLoop* loop) {
             PipeSideBundle pipe = pipe_alloc(8, 1);
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             pipe_free(pipe.alices_side);
         }},
        {"attaching twice",
         [](MivoEventLoop* loop) {
             PipeSideBundle pipe = pipe_alloc(8, 1);
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             pipe_attach_to_event_loop(pipe.alices_side, loop);
         }},
        {"detaching a detached side",
         [](MivoEventLoop*) { pipe_detach_from_event_loop(pipe_alloc(8, 1).bobs_side); }},
        {"a direction in the callback's flags",
         [](MivoEventLoop* loop) {
             PipeSideBundle pipe = pipe_alloc(8, 1);
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             // The flags are refused when the callback is set, so on_data is not reached here and
             // needs no context.
             pipe_set_data_arrived_callback(pipe.alices_side, on_data, MivoEventLoopEventIn);
         }},
        {"a callback on a detached side",
         [](MivoEventLoop*) {
             pipe_set_broken_callback(pipe_alloc(8, 1).alices_side, on_broken_level,
                                      MivoEventLoopEventFlagEdge);
         }},
        {"a null side", [](MivoEventLoop*) { pipe_state(nullptr); }},
        {"a null delimiter",
         [](MivoEventLoop*) { pipe_copy_until(pipe_alloc(8, 1).alices_side, nullptr, nullptr); }},
    };
    for(const auto& [name, misuse] : cases) {
        // EXPECT_EXIT runs the statement in a child process, so a halt ends that child and the
        // remaining cases still run. Both the exit code and the message on standard error must
        // match, which tells a failed check from another kind of crash.
        EXPECT_EXIT(in_loop_thread(misuse), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                    "mivo_check failed")
            << name;
    }
}

} // namespace
