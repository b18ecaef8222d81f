/*
 * Crashes child processes on purpose and checks what each one leaves behind. In the table-driven
 * test a child starts the core or only the log, adds a handler that writes to a file, and then
 * fails in a thread, an interrupt or the start-up context. The parent checks the exit code and
 * standard error, then matches the whole file against a pattern built from the expected context
 * and message. The file carries the handler output from child to parent, so both must arrive at
 * the same path. The later tests cover a held log, an exhausted heap and the closing hook line.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <host_kernel.h>
#include <task.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "mivo_core_test.h"

namespace {

// A child must end with this exit status; one that dies from a signal or with another status fails
// its test.
constexpr int halt_code = MIVO_HOST_HALT_EXIT_CODE;

std::string report_path(const std::string& name) {
    // The death-test child is a new run of this program: the name must not
    // depend on the process.
    return testing::TempDir() + "mivo_crash_report_" + name + ".txt";
}

// Log handler of the dying child: every byte the log hands out goes to a file.
void file_handler(const uint8_t* data, size_t size, void* context) {
    // The descriptor itself is packed into the context pointer, so no object has to stay alive
    // while the child is dying.
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    (void)!write(fd, data, size);
}

// Needs an existing log, so it runs after core_start or mivo_init. The descriptor is not closed
// here, because the handler uses it until the process ends.
void capture_log_to(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if(fd < 0)
        _exit(3);
    mivo_log_add_handler({file_handler, reinterpret_cast<void*>(static_cast<intptr_t>(fd))});
}

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps the \r\n pairs as they were written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts a backslash before each regex metacharacter, so "[Gui] " becomes "\[Gui\] " and matches as
// plain text instead of as a set of letters.
std::string escape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for(char c : text) {
        if(special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The report frame; register values, addresses and figures vary.
std::string report_pattern(const std::string& context_name, const std::string& message,
                           bool with_stack) {
    // The caller matches the entire report, so every byte of the frame has to be covered here,
    // line breaks and colour codes included.
    std::string pattern = escape("\r\n\033[0;31m[CRASH]" + context_name + message);
    // The lines r0 to r11 must each show exactly "0"; lr below may be any lower-case hex number.
    for(int n = 0; n < 12; n++)
        pattern += escape("\r\n\tr" + std::to_string(n) + " : ") + "0";
    pattern += escape("\r\n\tlr : ") + "[0-9a-f]+";
    if(with_stack)
        pattern += escape("\r\n\tstack watermark: ") + "[0-9]+";
    // The total must not be zero, while the free size and the watermark may be.
    pattern += escape("\r\n\t     heap total: ") + "[1-9][0-9]*";
    pattern += escape("\r\n\t      heap free: ") + "[0-9]+";
    pattern += escape("\r\n\t heap watermark: ") + "[0-9]+";
    pattern += escape("\r\n\n");
    pattern += escape("No additional crash handler defined.\r\n");
    pattern += escape("\r\nSystem halted. Connect debugger for more info\r\n");
    pattern += escape("\033[0m\r\n");
    return pattern;
}

// One way to crash and the report it must give. The context name carries its own brackets and
// trailing space, because the pattern joins it directly to the message.
struct ReportCase {
    const char* name;
    bool start_core;
    std::function<void()> crash; // runs in the child with the log going to a file
    std::string context_name;
    std::string message;
    bool with_stack;
};

int32_t crash_with_check(void*) {
    mivo_check(1 + 1 == 3);
    return 0;
}

// Does not return: if the statement of a death test ran to its end, the child would count as not
// having died. The sleep gives the new thread time to run and crash.
[[noreturn]] void crash_in_thread(const char* name, MivoThreadCallback body) {
    mivo_thread_start(mivo_thread_alloc_ex(name, 4096, body, nullptr));
    for(;;)
        mivo_delay_ms(100);
}

TEST(CrashReport, TextFrameInEveryContext) {
    const std::vector<ReportCase> cases = {
        {"thread", true, [] { crash_in_thread("Gui", crash_with_check); }, "[Gui] ",
         "mivo_check failed", true},
        {"thread assert", true,
         [] {
             crash_in_thread("Worker", [](void*) -> int32_t {
                 mivo_assert(false);
                 return 0;
             });
         },
         "[Worker] ", "mivo_assert failed", true},
        {"thread text", true,
         [] { crash_in_thread("Worker", [](void*) -> int32_t { mivo_crash("Something broke"); }); },
         "[Worker] ", "Something broke", true},
        {"kernel assertion", true,
         [] {
             crash_in_thread("Worker", [](void*) -> int32_t {
                 configASSERT(0);
                 return 0;
             });
         },
         "[Worker] ", "FreeRTOS Assert", true},
        {"named interrupt", true,
         [] {
             // Exception 15 is SysTick on Cortex-M. The null message in the next line must come
             // out as "Fatal Error".
             HostKernelIsrScope isr(15);
             mivo_crash(nullptr);
         },
         "[ISR SysTick] ", "Fatal Error", false},
        {"chip interrupt", true,
         [] {
             // The first 16 exception numbers belong to the processor core, so chip interrupt 61
             // has number 77.
             HostKernelIsrScope isr(16 + 61);
             mivo_check(false);
         },
         "[ISR USART1] ", "mivo_check failed", false},
        {"unnamed interrupt", true,
         [] {
             // No name is expected for this number, so the report must show the number itself.
             HostKernelIsrScope isr(7);
             mivo_check(false);
         },
         "[ISR 7] ", "mivo_check failed", false},
        {"task without a name", true, [] { mivo_check(false); }, "[main] ", "mivo_check failed",
         true},
        {"before the scheduler", false, [] { mivo_crash(nullptr); }, "[main] ", "Fatal Error",
         true},
    };

    for(const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = report_path(c.name);
        // Removes a report left by an earlier run, which could otherwise be taken for the output
        // of this child.
        unlink(path.c_str());
        EXPECT_EXIT(
            {
                if(c.start_core) {
                    mivo_test::core_start();
                } else {
                    mivo_init(); // the log must exist before a handler can be added
                }
                capture_log_to(path);
                c.crash();
            },
            testing::ExitedWithCode(halt_code), "\\[CRASH\\]");
        // The child has ended by now, so the file is complete.
        const std::string report = read_file(path);
        EXPECT_TRUE(std::regex_match(
            report, std::regex(report_pattern(c.context_name, c.message, c.with_stack))))
            << testing::PrintToString(report);
        unlink(path.c_str());
    }
}

// The report reaches the handlers only while no thread holds the log; the
// host's standard error always gets it.
TEST(CrashReport, SuppressedWhileAThreadHoldsTheLog) {
    const std::string path = report_path("held");
    unlink(path.c_str());
    EXPECT_EXIT(
        {
            mivo_test::core_start();
            capture_log_to(path);
            static MivoSemaphore* inside = mivo_semaphore_alloc(1, 0);
            struct Blocker {
                // Reports that it was entered and then sleeps forever, so the holder stays inside
                // its log call and keeps the log.
                static void handler(const uint8_t*, size_t, void*) {
                    mivo_semaphore_release(inside);
                    for(;;)
                        mivo_delay_ms(100);
                }
            };
            MivoThread* holder = mivo_thread_alloc_ex(
                "Holder", 4096,
                [](void*) -> int32_t {
                    // Handlers run newest first, so the blocker stops the text before the file
                    // handler gets its turn.
                    mivo_log_add_handler({Blocker::handler, nullptr});
                    mivo_log_puts("stuck");
                    return 0;
                },
                nullptr);
            mivo_thread_start(holder);
            mivo_semaphore_acquire(inside, MivoWaitForever);
            crash_in_thread("Crasher", crash_with_check);
        },
        testing::ExitedWithCode(halt_code), "\\[CRASH\\]\\[Crasher\\] mivo_check failed");
    // The file handler is older than the blocker, so it never even saw "stuck".
    EXPECT_EQ(read_file(path), "");
    unlink(path.c_str());
}

// A halt inside the allocator, with the heap locked, still reports and stops.
TEST(CrashReport, OutOfMemoryReportsAndStops) {
    EXPECT_EXIT(
        {
            mivo_test::core_start();
            crash_in_thread("Hog", [](void*) -> int32_t {
                // Nearly 2 GiB, a request the heap is expected to refuse by halting in this
                // thread.
                pvPortMalloc(0x7FFFFFF0U);
                return 0;
            });
        },
        testing::ExitedWithCode(halt_code),
        "\\[CRASH\\]\\[Hog\\] out of memory(.|\r|\n)*heap total: ");
}

// Looks only at standard error. The gap in the pattern accepts line breaks, because the register
// and heap lines stand between the message and the hook line.
TEST(CrashReport, CrashHandlerHookIsCalled) {
    EXPECT_EXIT(mivo_crash("with hook"), testing::ExitedWithCode(halt_code),
                "with hook(.|\r|\n)*No additional crash handler defined\\.");
}

} // namespace
