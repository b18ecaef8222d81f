// Console functions of the C library, as firmware code calls them.
#undef NDEBUG
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "mivo_core_test.h"

using testing::ElementsAre;

namespace {

// Each callback invocation becomes its own element, so a test can check where the output was split
// as well as its text. The context pointer must be the Sink itself, because write casts it
// straight back.
struct Sink {
    std::vector<std::string> calls;
    static void write(const char* data, size_t size, void* context) {
        static_cast<Sink*>(context)->calls.emplace_back(data, size);
    }
};

class ConsoleTest : public mivo_test::CoreTest {};

// The test's own reports are printed with printf too; inside a thread they
// would land in the thread's sink. Route them to the real standard output.
void to_host_stdout(const char* data, size_t size, void*) {
    (void)!write(STDOUT_FILENO, data, size);
}

// Called through a pointer so the compiler keeps the call as written.
int (*volatile call_printf)(const char*, ...) = std::printf;
int (*volatile call_puts)(const char*) = std::puts;
int (*volatile call_putchar)(int) = std::putchar;

TEST_F(ConsoleTest, OutputReachesTheThreadSink) {
    Sink sink;
    mivo_test::run_in_thread([&] {
        mivo_thread_set_stdout_callback(Sink::write, &sink);

        // The count of 2 covers the letter and the newline that puts adds. The newline arrives as
        // a separate callback call, and no fflush is needed to see either piece.
        EXPECT_EQ(call_puts("a"), 2);
        EXPECT_THAT(sink.calls, ElementsAre("a", "\n"));

        sink.calls.clear();
        EXPECT_EQ(call_printf("abc %d", 12), 6);
        // Text without a newline stays pending, so the sink is still empty although printf has
        // already reported 6 characters for "abc 12".
        EXPECT_TRUE(sink.calls.empty());
        EXPECT_EQ(call_printf("\n"), 1);
        // The newline pushes out the pending text first and then arrives as its own piece.
        EXPECT_THAT(sink.calls, ElementsAre("abc 12", "\n"));

        sink.calls.clear();
        EXPECT_EQ(call_putchar('z'), 'z');
        // A lone 'z' has no newline to push it out, so the flush must come before the sink is
        // checked.
        EXPECT_EQ(std::fflush(stdout), 0);
        EXPECT_THAT(sink.calls, ElementsAre("z"));

        // Longer than any local buffer.
        sink.calls.clear();
        const std::string long_text(1000, 'x');
        EXPECT_EQ(call_printf("%s", long_text.c_str()), 1000);
        std::fflush(stdout);
        // A single expected element means the 1000 characters must arrive in one callback call,
        // not in chunks.
        EXPECT_THAT(sink.calls, ElementsAre(long_text));

        char buffer[16];
        EXPECT_EQ(std::snprintf(buffer, sizeof(buffer), "%d-%s", 5, "five"), 6);
        EXPECT_STREQ(buffer, "5-five");
        // The sink was not cleared after the long text, so that one entry is still there and a
        // count of 1 means nothing was added.
        EXPECT_TRUE(sink.calls.size() == 1); // formatting into a buffer prints nothing
        return 0;
    });
}

TEST_F(ConsoleTest, InputComesFromTheThreadSource) {
    struct Source {
        std::string data = "hi";
        static size_t read(char* buffer, size_t size, MivoWait timeout, void* context) {
            Source* source = static_cast<Source*>(context);
            EXPECT_EQ(timeout, (MivoWait)MivoWaitForever);
            // Hands over at most size bytes and erases them from data. A one-byte request returns
            // 'h' and leaves "i"; once data is empty the result is 0.
            const size_t n = std::min(size, source->data.size());
            source->data.copy(buffer, n);
            source->data.erase(0, n);
            return n;
        }
    } source;
    mivo_test::run_in_thread([&] {
        mivo_thread_set_stdout_callback(to_host_stdout, nullptr);
        mivo_thread_set_stdin_callback(Source::read, &source);
        EXPECT_EQ(std::getchar(), 'h');
        EXPECT_EQ(std::fgetc(stdin), 'i');
        // Both characters are consumed by now, so the source returns 0 bytes and getchar reports
        // that as end of file.
        EXPECT_EQ(std::getchar(), -1);
        return 0;
    });
}

TEST_F(ConsoleTest, AssertAndAbortHalt) {
    // EXPECT_EXIT runs the statement in a child process, so the halt ends only that child. The
    // pattern is matched against its stderr and includes the name given to the thread.
    EXPECT_EXIT(mivo_test::run_in_thread(
                    [] {
                        int value = 1;
                        // Relies on NDEBUG being undefined before the includes; otherwise assert
                        // would expand to nothing and the thread would simply return 0.
                        assert(value == 2);
                        return 0;
                    },
                    "Checker"),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "\\[CRASH\\]\\[Checker\\] value == 2");
    EXPECT_EXIT(mivo_test::run_in_thread(
                    [] {
                        // abort has no expression to report, so the expected message is the fixed
                        // text AbortHandler after the thread name.
                        std::abort();
                        return 0;
                    },
                    "Aborter"),
                testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE),
                "\\[CRASH\\]\\[Aborter\\] AbortHandler");
}

} // namespace
