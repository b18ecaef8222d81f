// A command run on a thread of its own with one side of a pipe as its
// standard input and output, as the shell runs it; the test holds the
// other side like a terminal at the far end.
#pragma once

#include "core/mivo_string.h"
#include "core/thread.h"
#include "toolbox/pipe.h"

#include <cstddef>
#include <string>

namespace mivo_test {

class PipeCommand {
  public:
    using Callback = void (*)(PipeSide* pipe, MivoString* args, void* context);

    /** Starts callback with args (everything after the command's name). */
    PipeCommand(Callback callback, const std::string& args, const char* thread_name,
                size_t stack_size = 2048, size_t pipe_size = 4096);
    ~PipeCommand();
    PipeCommand(const PipeCommand&) = delete;
    PipeCommand& operator=(const PipeCommand&) = delete;

    void send(const std::string& bytes);
    /** Output up to and including marker; when the command ends first, what
     *  it printed, and the test fails on the missing marker. */
    std::string read_until(const std::string& marker);
    /** Everything the command still prints, once it has ended. */
    std::string finish();
    /** Hangs up the test's side, as a closed connection would. */
    void hang_up();
    /** Waits until the command has returned. */
    void wait_end();

  private:
    static int32_t body(void* context);

    Callback callback_;
    PipeSide* user_;
    PipeSide* side_;
    MivoString* args_;
    MivoThread* thread_;
    bool joined_ = false;
};

} // namespace mivo_test
