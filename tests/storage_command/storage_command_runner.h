// Runs the storage command in a thread of its own with one side of a pipe
// as its standard input and output, as the shell does; the test holds the
// other side like a terminal or a program at the far end of the shell.
#pragma once

#include "toolbox/pipe.h"

#include <cstddef>
#include <string>

namespace storage_command_test {

class CommandRun {
  public:
    // args: everything after "storage ". capacity: bytes per pipe direction.
    explicit CommandRun(const std::string& args, size_t capacity = 16384);
    ~CommandRun();
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    void send(const std::string& bytes);
    // Output up to and including marker (everything read when the command
    // ended first; the test then fails on the missing marker).
    std::string read_until(const std::string& marker);
    // Everything the command still prints, once it has ended.
    std::string finish();
    // Hangs up the test's side, as a closed connection would.
    void close();

    struct Thread;

  private:
    Thread* thread_;
    PipeSide* user_;
};

// Runs a command that needs no input and returns all it printed.
std::string run(const std::string& args);

} // namespace storage_command_test
