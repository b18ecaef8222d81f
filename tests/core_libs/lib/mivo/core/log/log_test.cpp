/*
 * Checks the log by adding handlers that record or block, then comparing the exact pieces of text
 * they receive. The fixture starts the clock at a fixed tick, so the time in a line header can be
 * compared as literal text. The log level and the handler list are shared state: the fixture
 * resets the level after each test, while a test that adds a handler in this process removes it
 * before the object behind it goes away. Cases that halt, or that need a process without a running
 * scheduler, run in a child and answer through its exit code.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <task.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "mivo_core_test.h"

using testing::ElementsAre;

namespace {

class LogTest : public mivo_test::CoreClockTest {
  protected:
    // The expected headers in this file start with this number, so both must change together.
    uint32_t start_tick() const override {
        return 1234;
    }
    // The level outlives a test, so it goes back to info for whichever test runs next.
    void TearDown() override {
        mivo_log_set_level(MivoLogLevelInfo);
    }
};

// Stores one string per handler call, which lets a test check how a line is cut into writes as
// well as its text.
struct Recorder {
    std::vector<std::string> calls;
    static void handler(const uint8_t* data, size_t size, void* context) {
        // The size is passed on explicitly, so zero bytes inside the data are kept.
        static_cast<Recorder*>(context)->calls.emplace_back(reinterpret_cast<const char*>(data),
                                                            size);
    }
    // Gives the same function and context each time, which is how the later remove call finds the
    // entry that was added. The recorder must stay in place while it is registered.
    MivoLogHandler as_handler() {
        return MivoLogHandler{handler, this};
    }
};

TEST_F(LogTest, LineFormat) {
    Recorder recorder;
    ASSERT_TRUE(mivo_log_add_handler(recorder.as_handler()));
    MIVO_LOG_I("Tag", "value %d", 7);
    mivo_log_remove_handler(recorder.as_handler());
    // Header, message and line end go out as three writes.
    EXPECT_THAT(recorder.calls, ElementsAre("1234 \033[0;32m[I][Tag] \033[0m", "value 7", "\r\n"));
}

TEST_F(LogTest, LevelPresentation) {
    struct Row {
        MivoLogLevel level;
        const char* header;
    };
    const Row rows[] = {
        {MivoLogLevelError, "1234 \033[0;31m[E][T] \033[0m"},
        {MivoLogLevelWarn, "1234 \033[0;33m[W][T] \033[0m"},
        {MivoLogLevelInfo, "1234 \033[0;32m[I][T] \033[0m"},
        {MivoLogLevelDebug, "1234 \033[0;34m[D][T] \033[0m"},
        {MivoLogLevelTrace, "1234 \033[0;35m[T][T] \033[0m"},
        {MivoLogLevelDefault, "1234 \033[0m[ ][T] \033[0m"},
        {MivoLogLevelNone, "1234 \033[0m[ ][T] \033[0m"},
    };
    // The most detailed level, so that the filter lets all the rows through, trace included.
    mivo_log_set_level(MivoLogLevelTrace);
    for(const Row& row : rows) {
        Recorder recorder;
        mivo_log_add_handler(recorder.as_handler());
        mivo_log_print_format(row.level, "T", "m");
        mivo_log_remove_handler(recorder.as_handler());
        // Stops here if the count is wrong, because the next line reads the first entry.
        ASSERT_EQ(recorder.calls.size(), 3u) << row.level;
        EXPECT_EQ(recorder.calls[0], row.header);
    }
}

// A line prints when its level is at most the current level.
TEST_F(LogTest, LevelFilter) {
    // Default is left out, since setting it selects info, which is already in the list.
    const MivoLogLevel levels[] = {MivoLogLevelNone, MivoLogLevelError, MivoLogLevelWarn,
                                   MivoLogLevelInfo, MivoLogLevelDebug, MivoLogLevelTrace};
    for(MivoLogLevel current : levels) {
        mivo_log_set_level(current);
        // Counting through the levels relies on their constants being consecutive integers from
        // default to trace.
        for(int line = MivoLogLevelDefault; line <= MivoLogLevelTrace; line++) {
            Recorder recorder;
            mivo_log_add_handler(recorder.as_handler());
            mivo_log_print_format(static_cast<MivoLogLevel>(line), "T", "m");
            mivo_log_remove_handler(recorder.as_handler());
            // With the level at warn, error and warn lines print and info lines do not. A line
            // whose own level is none prints even when the current level is none.
            const bool expected = line <= current;
            EXPECT_EQ(!recorder.calls.empty(), expected)
                << "current " << current << " line " << line;
        }
    }
}

TEST_F(LogTest, FilteredLineAllocatesNothing) {
    mivo_log_set_level(MivoLogLevelInfo);
    const size_t before = memmgr_get_free_heap();
    // Debug lies above info, so the line is filtered out, and any memory it kept would show as a
    // smaller free heap.
    MIVO_LOG_D("Tag", "not shown %s", "at all");
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(LogTest, SetLevel) {
    mivo_log_set_level(MivoLogLevelDebug);
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelDebug);
    // Default is not kept as a level of its own: it reads back as info.
    mivo_log_set_level(MivoLogLevelDefault);
    EXPECT_EQ(mivo_log_get_level(), MivoLogLevelInfo);
}

TEST_F(LogTest, LevelNames) {
    const std::pair<const char*, MivoLogLevel> names[] = {
        {"default", MivoLogLevelDefault}, {"none", MivoLogLevelNone}, {"error", MivoLogLevelError},
        {"warn", MivoLogLevelWarn},       {"info", MivoLogLevelInfo}, {"debug", MivoLogLevelDebug},
        {"trace", MivoLogLevelTrace},
    };
    for(const auto& [name, level] : names) {
        MivoLogLevel parsed = MivoLogLevelNone;
        EXPECT_TRUE(mivo_log_level_from_string(name, &parsed));
        EXPECT_EQ(parsed, level);
        const char* text = nullptr;
        EXPECT_TRUE(mivo_log_level_to_string(level, &text));
        EXPECT_STREQ(text, name);
    }
    MivoLogLevel parsed = MivoLogLevelNone;
    // Names are matched with their case, so "Info" is refused although "info" is known.
    EXPECT_FALSE(mivo_log_level_from_string("Info", &parsed));
    EXPECT_FALSE(mivo_log_level_from_string("", &parsed));
    const char* text = nullptr;
    // Here a value outside the levels gives false, whereas mivo_log_set_level halts on the same
    // value.
    EXPECT_FALSE(mivo_log_level_to_string(static_cast<MivoLogLevel>(7), &text));
}

TEST_F(LogTest, HandlersNewestFirstAndNoDuplicates) {
    std::vector<std::string> order;
    struct Named {
        std::vector<std::string>* order;
        const char* name;
        // Writes down who was called and ignores the text, since this test is about the order of
        // the calls.
        static void handler(const uint8_t*, size_t, void* context) {
            Named* named = static_cast<Named*>(context);
            named->order->push_back(named->name);
        }
    };
    Named a{&order, "a"};
    Named b{&order, "b"};
    EXPECT_TRUE(mivo_log_add_handler({Named::handler, &a}));
    EXPECT_TRUE(mivo_log_add_handler({Named::handler, &b}));
    // An entry is identified by function and context together: a and b share the function and are
    // both accepted, but a second a is refused.
    EXPECT_FALSE(mivo_log_add_handler({Named::handler, &a}));
    mivo_log_puts("x");
    EXPECT_THAT(order, ElementsAre("b", "a"));

    EXPECT_TRUE(mivo_log_remove_handler({Named::handler, &a}));
    EXPECT_FALSE(mivo_log_remove_handler({Named::handler, &a}));
    order.clear();
    mivo_log_puts("x");
    EXPECT_THAT(order, ElementsAre("b"));
    // Both entries point at local objects, so the last one must be gone before the test returns.
    EXPECT_TRUE(mivo_log_remove_handler({Named::handler, &b}));
}

TEST_F(LogTest, NumbersAndRaw) {
    Recorder recorder;
    mivo_log_add_handler(recorder.as_handler());
    // Zero must still print one digit. Hex output is lower case without prefix or leading zeros,
    // so 0x10 gives "10".
    mivo_log_putu32(0);
    mivo_log_putu32(4294967295U);
    mivo_log_puthex32(0);
    mivo_log_puthex32(0xDEADBEEF);
    mivo_log_puthex32(0x10);
    const uint8_t raw[] = {'a', 0, 'b'};
    mivo_log_tx(raw, sizeof(raw));
    mivo_log_remove_handler(recorder.as_handler());
    // The last expected string needs its length of 3, because a plain literal would end at the
    // zero byte.
    EXPECT_THAT(recorder.calls,
                ElementsAre("0", "4294967295", "0", "deadbeef", "10", std::string("a\0b", 3)));
}

// In an interrupt the log never waits: bytes go straight through while no
// thread is inside a line, and are dropped otherwise.
TEST_F(LogTest, InterruptWritesThroughOrDrops) {
    Recorder recorder;
    mivo_log_add_handler(recorder.as_handler());
    {
        HostKernelIsrScope isr(16 + 61);
        mivo_log_puts("free");
        // The log is free at this point, yet a formatted line is still dropped in an interrupt;
        // the plain puts above goes through.
        MIVO_LOG_I("Isr", "lines are dropped in interrupts");
    }
    EXPECT_THAT(recorder.calls, ElementsAre("free"));

    // A thread stuck inside a handler call holds the log.
    recorder.calls.clear();
    // Two semaphores form a handshake: the first tells the test that the thread is inside its
    // handler, the second lets the thread go on. Both start empty.
    MivoSemaphore* inside = mivo_semaphore_alloc(1, 0);
    MivoSemaphore* release = mivo_semaphore_alloc(1, 0);
    struct Blocker {
        MivoSemaphore* inside;
        MivoSemaphore* release;
        static void handler(const uint8_t*, size_t, void* context) {
            Blocker* blocker = static_cast<Blocker*>(context);
            mivo_semaphore_release(blocker->inside);
            mivo_semaphore_acquire(blocker->release, MivoWaitForever);
        }
    } blocker{inside, release};
    MivoThread* thread = mivo_thread_alloc_ex(
        "Holder", 4096,
        [](void* context) -> int32_t {
            Blocker* blocker = static_cast<Blocker*>(context);
            // Added after the recorder and therefore called before it, so "held" reaches the
            // recorder only once the blocker has been released.
            mivo_log_add_handler({Blocker::handler, blocker});
            mivo_log_puts("held");
            mivo_log_remove_handler({Blocker::handler, blocker});
            return 0;
        },
        &blocker);
    mivo_thread_start(thread);
    // Without this wait the interrupt below could write before the thread holds the log, and its
    // text would go through.
    ASSERT_EQ(mivo_semaphore_acquire(inside, MivoWaitForever), MivoStatusOk);
    {
        HostKernelIsrScope isr(16 + 61);
        mivo_log_puts("dropped");
    }
    // Must come before the join, as the thread would otherwise wait in its handler forever.
    mivo_semaphore_release(release);
    mivo_test::join(thread);
    mivo_thread_free(thread);
    mivo_log_remove_handler(recorder.as_handler());
    EXPECT_THAT(recorder.calls, ElementsAre("held")); // only the thread's own write
    // The handler uses both semaphores, so they are freed only after the thread has been joined.
    mivo_semaphore_free(inside);
    mivo_semaphore_free(release);
}

// Start-up code logs before the scheduler runs (a fresh process each).
TEST(LogBeforeScheduler, LinesGoOut) {
    // The child judges its own result and returns it as the exit status, because a failed
    // expectation inside the child would not reach the parent.
    EXPECT_EXIT(
        {
            mivo_init();
            Recorder recorder;
            mivo_log_add_handler(recorder.as_handler());
            MIVO_LOG_I("Boot", "early %d", 1);
            const bool ok = !mivo_kernel_is_running() && recorder.calls.size() == 3 &&
                            recorder.calls[1] == "early 1" && recorder.calls[2] == "\r\n";
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, MisuseHalts) {
    const std::pair<const char*, void (*)()> cases[] = {
        {"level 7", [] { mivo_log_set_level(static_cast<MivoLogLevel>(7)); }},
        {"null handler",
         [] {
             mivo_log_add_handler({nullptr, nullptr});
         }},
        {"null text", [] { mivo_log_puts(nullptr); }},
    };
    for(const auto& [name, action] : cases) {
        SCOPED_TRACE(name);
        // Each action halts in its own child, so the loop can go on to the next case.
        EXPECT_EXIT(action(), testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                    "mivo_check failed");
    }
}

} // namespace
