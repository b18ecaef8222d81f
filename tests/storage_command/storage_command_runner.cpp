/*
 * Drives one storage command over a pipe. The constructor gives one side to a new thread and keeps
 * the other for send() and the reading methods. The thread frees its side when the command
 * returns, and that break is what tells the readers the output is over.
 */
#include "storage_command_runner.h"

#include "storage/storage_cli.h"

#include "core/mivo_string.h"
#include "core/thread.h"

#include <gtest/gtest.h>

namespace storage_command_test {

// Shared with the running thread, so it must outlive the join. The thread frees side itself; the
// destructor frees the rest.
struct CommandRun::Thread {
    MivoThread* thread = nullptr;
    PipeSide* side = nullptr;
    MivoString* args = nullptr;
};

namespace {

int32_t command_thread(void* context) {
    auto* t = static_cast<CommandRun::Thread*>(context);
    pipe_install_as_stdio(t->side);
    storage_cli_command(t->side, t->args, nullptr);
    // Flush while the callback still leads to the pipe, then detach both callbacks before the side
    // they use is freed.
    mivo_thread_stdout_flush();
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    // The far side then reads the pipe as broken: the end of the output.
    pipe_free(t->side);
    return 0;
}

} // namespace

CommandRun::CommandRun(const std::string& args, size_t capacity) : thread_(new Thread) {
    PipeSideBundle bundle = pipe_alloc(capacity, 1);
    user_ = bundle.alices_side;
    thread_->side = bundle.bobs_side;
    thread_->args = mivo_string_alloc_set_str(args.c_str());
    // The command table's stack size for "storage".
    thread_->thread = mivo_thread_alloc_ex("storage", 2048, command_thread, thread_);
    mivo_thread_start(thread_->thread);
}

CommandRun::~CommandRun() {
    // Hanging up first breaks the pipe for a command still waiting on it; joining first could wait
    // forever.
    close();
    mivo_thread_join(thread_->thread);
    mivo_thread_free(thread_->thread);
    mivo_string_free(thread_->args);
    delete thread_;
}

void CommandRun::send(const std::string& bytes) {
    ASSERT_NE(user_, nullptr);
    EXPECT_EQ(pipe_send(user_, bytes.data(), bytes.size()), bytes.size());
}

std::string CommandRun::read_until(const std::string& marker) {
    std::string out;
    if(user_ == nullptr)
        return out;
    char c;
    while(out.size() < marker.size() ||
          out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
        // One byte at a time, so nothing after the marker is taken from the next read.
        if(pipe_receive(user_, &c, 1) != 1) {
            ADD_FAILURE() << "command ended before " << testing::PrintToString(marker)
                          << ", output: " << testing::PrintToString(out);
            break;
        }
        out.push_back(c);
    }
    return out;
}

std::string CommandRun::finish() {
    std::string out;
    if(user_ == nullptr)
        return out;
    char buffer[256];
    for(;;) {
        const size_t got = pipe_receive(user_, buffer, sizeof(buffer));
        out.append(buffer, got);
        // A short count marks the end: 600 bytes arrive as 256, 256 and 88.
        if(got < sizeof(buffer))
            break;
    }
    return out;
}

void CommandRun::close() {
    // The null check lets a test hang up early and the destructor call this again.
    if(user_ != nullptr) {
        pipe_free(user_);
        user_ = nullptr;
    }
}

std::string run(const std::string& args) {
    CommandRun command(args);
    return command.finish();
}

} // namespace storage_command_test
