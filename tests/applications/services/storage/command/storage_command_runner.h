// Runs the storage command in a thread of its own with one side of a pipe
// as its standard input and output, as the shell does; the test holds the
// other side like a terminal or a program at the far end of the shell.
#pragma once

#include "pipe_command.h"

#include <cstddef>
#include <string>

namespace storage_command_test {

class CommandRun : public mivo_test::PipeCommand {
  public:
    // args: everything after "storage ". capacity: bytes per pipe direction.
    explicit CommandRun(const std::string& args, size_t capacity = 16384);

    // Hangs up the test's side, as a closed connection would.
    void close() {
        hang_up();
    }
};

// Runs a command that needs no input and returns all it printed.
std::string run(const std::string& args);

} // namespace storage_command_test
