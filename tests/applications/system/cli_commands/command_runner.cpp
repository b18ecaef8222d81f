/*
 * Runs a CLI command on a Mivo thread with a pipe as its stdio, while the test holds the other end
 * as the user. The constructor starts the command, the test may send bytes and read up to markers,
 * and finish() drains the output and joins. The pipe is finite, so every wait for the command also
 * reads. Output can also be captured without a pipe, through a thread's stdout callback.
 */
#include "command_runner.h"

#include "cli_commands/cli_commands.h"
#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_nvm.h"
#include "wait_until_ticked.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace cli_commands_test {

// Shared with the command's thread, so it is deleted only after the thread has been dealt with.
struct CommandRunner::Job {
    CliCommandExecuteCallback callback;
    MivoString* args;
    PipeSide* command_side;
    MivoThread* thread;
};

namespace {

int32_t command_body(void* context) {
    auto* job = static_cast<CommandRunner::Job*>(context);
    pipe_install_as_stdio(job->command_side);
    job->callback(job->command_side, job->args, nullptr);
    // Text still buffered in the thread's stdout would otherwise not reach the pipe before the
    // thread ends.
    mivo_thread_stdout_flush();
    return 0;
}

} // namespace

CommandRunner::CommandRunner(CliCommandExecuteCallback callback, const std::string& args,
                             size_t pipe_size, const char* thread_name) {
    PipeSideBundle pipe = pipe_alloc(pipe_size, 1);
    user_ = pipe.alices_side;
    job_ = new Job{callback, mivo_string_alloc_set_str(args.c_str()), pipe.bobs_side, nullptr};
    // The job is complete, thread pointer included, before the start, as the new thread may use it
    // at once.
    job_->thread = mivo_thread_alloc_ex(thread_name, 4096, command_body, job_);
    mivo_thread_start(job_->thread);
}

CommandRunner::~CommandRunner() {
    if(!joined_) {
        // Closing the user's end first lets a command that still waits for input notice that
        // nobody will send any.
        if(user_ != nullptr)
            close_user_side();
        finish();
    }
    mivo_thread_free(job_->thread);
    pipe_free(job_->command_side);
    if(user_ != nullptr)
        pipe_free(user_);
    mivo_string_free(job_->args);
    delete job_;
}

std::string CommandRunner::read_available() {
    // What read_until left over comes before anything new in the pipe, so the order of the bytes
    // is kept.
    std::string out = std::move(pending_);
    pending_.clear();
    if(user_ == nullptr)
        return out;
    char buffer[1024];
    // Asks only for bytes that are already there, so it does not wait. With 3000 available it
    // takes 1024, 1024 and 952.
    while(size_t n = pipe_bytes_available(user_)) {
        const size_t got = pipe_receive(user_, buffer, n < sizeof(buffer) ? n : sizeof(buffer));
        out.append(buffer, got);
        if(got == 0)
            break;
    }
    return out;
}

std::string CommandRunner::read_until(const std::string& marker) {
    std::string out;
    mivo_test::wait_until_ticked([&] {
        // Collected across polls, so a marker split between two reads is still found.
        out += read_available();
        return out.find(marker) != std::string::npos;
    });
    const size_t at = out.find(marker);
    EXPECT_NE(at, std::string::npos)
        << "no " << testing::PrintToString(marker) << " in " << testing::PrintToString(out);
    if(at == std::string::npos)
        return out;
    // With the marker "> ", the output "abc> def" returns "abc> " and keeps "def" for the next
    // read.
    pending_ = out.substr(at + marker.size());
    return out.substr(0, at + marker.size());
}

void CommandRunner::send(const std::string& bytes) {
    ASSERT_NE(user_, nullptr);
    EXPECT_EQ(pipe_send(user_, bytes.data(), bytes.size()), bytes.size());
}

void CommandRunner::close_user_side() {
    pipe_free(user_);
    user_ = nullptr;
}

bool CommandRunner::finished() const {
    return mivo_thread_get_state(job_->thread) == MivoThreadStateStopped;
}

std::string CommandRunner::finish() {
    std::string out;
    const bool stopped = mivo_test::wait_until_ticked([&] {
        out += read_available();
        return finished();
    });
    EXPECT_TRUE(stopped) << "the command did not end";
    // Joining a thread that is still running would hang the test, so joined_ stays false.
    if(!stopped)
        return out;
    mivo_test::join(job_->thread);
    joined_ = true;
    // The last poll read first and checked the state afterwards; bytes written in between are
    // picked up here.
    out += read_available();
    return out;
}

std::string run_command(CliCommandExecuteCallback callback, const std::string& args) {
    CommandRunner runner(callback, args);
    return runner.finish();
}

namespace {

struct Capture {
    void (*body)(void*);
    void* context;
    std::string output;
};

void capture_write(const char* data, size_t size, void* context) {
    static_cast<Capture*>(context)->output.append(data, size);
}

} // namespace

std::string capture_stdout(void (*body)(void*), void* context) {
    Capture capture{body, context, {}};
    // The stdout callback belongs to the current thread, so a separate one keeps the caller's
    // output untouched.
    mivo_test::run_in_thread([&] {
        mivo_thread_set_stdout_callback(capture_write, &capture);
        capture.body(capture.context);
        // Must come before the callback is removed, or the buffered rest would miss the capture.
        mivo_thread_stdout_flush();
        mivo_thread_set_stdout_callback(nullptr, nullptr);
        return 0;
    });
    return capture.output;
}

void start_system() {
    static std::once_flag once;
    // Any test may call this in any order; the buses, the storage and the loader record are set up
    // once, before the CLI start that follows them.
    std::call_once(once, [] {
        mivo_hal_bus_init_early();
        mivo_hal_nvm_init_early();
        mivo_record_create("loader", nullptr);
        mivo_test::run_in_thread([] {
            cli_on_system_start();
            return 0;
        });
    });
}

} // namespace cli_commands_test
