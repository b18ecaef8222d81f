/*
 * Runs a command callback on a thread of its own, connected to the test by a two-sided pipe. The
 * constructor starts the thread at once; the test then sends input and reads output through its
 * side, where the command's end shows up as a short read. The destructor hangs up first, then
 * joins, and only then frees what the thread was using.
 */
#include "pipe_command.h"

#include "mivo_core_test.h"

#include <gtest/gtest.h>

namespace mivo_test {

PipeCommand::PipeCommand(Callback callback, const std::string& args, const char* thread_name,
                         size_t stack_size, size_t pipe_size)
    : callback_(callback) {
    PipeSideBundle bundle = pipe_alloc(pipe_size, 1);
    user_ = bundle.alices_side;
    side_ = bundle.bobs_side;
    args_ = mivo_string_alloc_set_str(args.c_str());
    thread_ = mivo_thread_alloc_ex(thread_name, stack_size, body, this);
    mivo_thread_start(thread_);
}

PipeCommand::~PipeCommand() {
    hang_up();
    wait_end();
    mivo_thread_free(thread_);
    mivo_string_free(args_);
}

int32_t PipeCommand::body(void* context) {
    auto* self = static_cast<PipeCommand*>(context);
    pipe_install_as_stdio(self->side_);
    self->callback_(self->side_, self->args_, nullptr);
    // Flushed while output still goes to the pipe; both callbacks are dropped before the side they
    // use is freed.
    mivo_thread_stdout_flush();
    mivo_thread_set_stdout_callback(nullptr, nullptr);
    mivo_thread_set_stdin_callback(nullptr, nullptr);
    // The far side then reads the pipe as broken: the end of the output.
    pipe_free(self->side_);
    return 0;
}

void PipeCommand::send(const std::string& bytes) {
    ASSERT_NE(user_, nullptr);
    EXPECT_EQ(pipe_send(user_, bytes.data(), bytes.size()), bytes.size());
}

std::string PipeCommand::read_until(const std::string& marker) {
    std::string out;
    if(user_ == nullptr)
        return out;
    char c;
    // Taking one byte at a time leaves whatever follows the marker in the pipe for the next
    // read_until or finish. An empty marker matches at once, with nothing read.
    while(out.size() < marker.size() ||
          out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
        if(pipe_receive(user_, &c, 1) != 1) {
            ADD_FAILURE() << "command ended before " << testing::PrintToString(marker)
                          << ", output: " << testing::PrintToString(out);
            break;
        }
        out.push_back(c);
    }
    return out;
}

std::string PipeCommand::finish() {
    std::string out;
    if(user_ != nullptr) {
        char buffer[256];
        for(;;) {
            const size_t got = pipe_receive(user_, buffer, sizeof(buffer));
            out.append(buffer, got);
            // A short count is taken as the end: 600 bytes arrive as 256, 256 and 88, while
            // exactly 512 need a third read that returns 0.
            if(got < sizeof(buffer))
                break;
        }
    }
    wait_end();
    return out;
}

void PipeCommand::hang_up() {
    if(user_ != nullptr) {
        pipe_free(user_);
        user_ = nullptr;
    }
}

void PipeCommand::wait_end() {
    if(joined_)
        return;
    join(thread_);
    joined_ = true;
}

} // namespace mivo_test
