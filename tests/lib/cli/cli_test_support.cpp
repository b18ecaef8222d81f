/*
 * Starts the core once for a test program and runs pieces of test code on threads of its own. The
 * environment is handed to GoogleTest, which calls its SetUp() before the first test;
 * run_in_thread() depends on the scheduler started there. A job passes through the thread's
 * context pointer, carrying the body in and the captured output back.
 */
#include "cli_test_support.h"

#include "core/init.h"
#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "wait_until_ticked.h"

#include <gtest/gtest.h>

namespace cli_test {
namespace {

int32_t scrubber_body(void*) {
    mivo_thread_scrub();
}

class CoreEnvironment : public testing::Environment {
  public:
    explicit CoreEnvironment(Clock clock) : clock_(clock) {}

    void SetUp() override {
        // The clock is chosen before the core starts, so that nothing runs on the real one first.
        if(clock_ == Clock::Manual)
            host_kernel_clock_use_manual(1000);
        mivo_init();
        MivoThread* scrubber = mivo_thread_alloc_ex("Init", 4096, scrubber_body, nullptr);
        mivo_thread_start(scrubber);
        host_kernel_start_scheduler();
        mivo_record_create("loader", nullptr);
    }

  private:
    Clock clock_;
};

struct ThreadJob {
    std::function<void()> body;
    std::string output;
};

void capture(const char* data, size_t size, void* context) {
    static_cast<ThreadJob*>(context)->output.append(data, size);
}

int32_t job_body(void* context) {
    ThreadJob* job = static_cast<ThreadJob*>(context);
    mivo_thread_set_stdout_callback(capture, job);
    job->body();
    // Pushes buffered text into the job while the callback is still set and the job still exists.
    mivo_thread_stdout_flush();
    return 0;
}

} // namespace

bool register_core_environment(Clock clock) {
    // GoogleTest takes ownership and deletes the environment.
    testing::AddGlobalTestEnvironment(new CoreEnvironment(clock));
    return true;
}

std::string run_in_thread(const std::function<void()>& body, size_t stack_size) {
    // Lives on this stack frame, which is enough because the thread is joined before the return.
    ThreadJob job{body, {}};
    MivoThread* thread =
        mivo_thread_alloc_ex("CliTest", static_cast<uint32_t>(stack_size), job_body, &job);
    mivo_thread_start(thread);
    EXPECT_TRUE(mivo_test::wait_until_ticked(
        [&] { return mivo_thread_get_state(thread) == MivoThreadStateStopped; }));
    mivo_thread_join(thread);
    mivo_thread_free(thread);
    return job.output;
}

} // namespace cli_test
