#include "mivo_core_test.h"

#include <host_kernel.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "wait_until.h"

namespace mivo_test {

namespace {

int32_t init_thread_body(void*) {
    mivo_background();
}

MivoThread* init = nullptr;

// The test log shows what the device's debug port would: the log output, and
// what threads without their own sink print (test failures reported inside a
// MivoThread among them).
void log_to_host_stdout(const uint8_t* data, size_t size, void*) {
    while(size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if(written <= 0)
            return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void start_core_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_init();
        const char* quiet = std::getenv("ORLUME_TEST_QUIET_LOG");
        if(quiet == nullptr || *quiet == '\0')
            mivo_log_add_handler({log_to_host_stdout, nullptr});
        init = mivo_thread_alloc_ex("Init", 4096, init_thread_body, nullptr);
        mivo_thread_set_priority(init, MivoThreadPriorityInit);
        mivo_thread_start(init);
        host_kernel_start_scheduler();
        // Tests start once the scrubber runs.
        while(mivo_thread_get_state(init) != MivoThreadStateRunning) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

struct Job {
    std::function<int32_t()> body;
};

int32_t job_body(void* context) {
    return static_cast<Job*>(context)->body();
}

} // namespace

MivoThread* init_thread() {
    return init;
}

void core_start() {
    start_core_once();
}

void core_start_manual_clock(uint32_t start_tick) {
    if(!host_kernel_clock_is_manual())
        host_kernel_clock_use_manual(start_tick);
    start_core_once();
}

void core_restore_real_clock() {
    host_kernel_clock_use_real();
}

namespace {
std::atomic<int> clock_paused{0};
} // namespace

void join(MivoThread* thread) {
    if(clock_paused.load() > 0) {
        // The clock must stay: wait from the host's side until the thread
        // has ended and the scrubber is done with it.
        const auto limit = std::chrono::steady_clock::now() + case_limit;
        while(mivo_thread_get_state(thread) != MivoThreadStateStopped &&
              std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(mivo_thread_get_state(thread), MivoThreadStateStopped)
            << "the thread waits on the clock";
        host_kernel_settle();
        mivo_thread_join(thread);
    } else if(host_kernel_clock_is_manual()) {
        ClockPump pump;
        mivo_thread_join(thread);
    } else {
        mivo_thread_join(thread);
    }
}

int32_t run_in_thread(std::function<int32_t()> body, const char* name, uint32_t stack_size) {
    Job job{std::move(body)};
    MivoThread* thread = mivo_thread_alloc_ex(name, stack_size, job_body, &job);
    mivo_thread_start(thread);
    join(thread);
    const int32_t result = mivo_thread_get_return_code(thread);
    mivo_thread_free(thread);
    return result;
}

ClockPump::ClockPump(std::chrono::microseconds period)
    : pump_([this, period] {
          while(running_.load()) {
              host_kernel_clock_advance(1);
              std::this_thread::sleep_for(period);
          }
      }) {}

ClockPump::~ClockPump() {
    running_.store(false);
    pump_.join();
}

// A join in another thread looks at the count and then at the clock: the
// count covers the whole time the clock stands still, or that join would
// pump a paused clock, or pump one that has just turned real again.
ClockPause::ClockPause() {
    EXPECT_FALSE(host_kernel_clock_is_manual()) << "the clock is the test's already";
    clock_paused++;
    host_kernel_clock_use_manual(mivo_get_tick());
}

ClockPause::~ClockPause() {
    host_kernel_clock_use_real();
    clock_paused--;
}

LogCapture::LogCapture() {
    mivo_log_add_handler(MivoLogHandler{handler, this});
}

LogCapture::~LogCapture() {
    mivo_log_remove_handler(MivoLogHandler{handler, this});
}

void LogCapture::handler(const uint8_t* data, size_t size, void* context) {
    LogCapture* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_.append(reinterpret_cast<const char*>(data), size);
    self->calls_++;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

size_t LogCapture::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    calls_ = 0;
}

} // namespace mivo_test
