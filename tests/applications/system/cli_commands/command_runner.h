// Runs one command handler on a MivoThread of its own with a pipe as its
// standard input and output, as the shell does; the test holds the other
// end of the pipe.
#pragma once

#include "cli/cli.h"

#include <string>

namespace cli_commands_test {

class CommandRunner {
  public:
    static constexpr size_t kPipeSize = 65536;

    CommandRunner(CliCommandExecuteCallback callback, const std::string& args,
                  size_t pipe_size = kPipeSize, const char* thread_name = "CmdTest");
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Output received so far (without waiting).
    std::string read_available();
    // Waits (at most a few seconds) for output containing `marker`; returns
    // everything up to and including it.
    std::string read_until(const std::string& marker);
    void send(const std::string& bytes);
    // Frees the test's end: the command sees a broken pipe.
    void close_user_side();
    bool finished() const;
    // Waits for the command to return and gives the rest of its output.
    std::string finish();

    struct Job;

  private:
    Job* job_;
    PipeSide* user_;
    std::string pending_;
    bool joined_ = false;
};

// Runs a command to its end and returns everything it printed.
std::string run_command(CliCommandExecuteCallback callback, const std::string& args = "");

// Runs `body` on a MivoThread and returns what it printed to stdout.
std::string capture_stdout(void (*body)(void*), void* context = nullptr);

// The core, the "loader" record shells wait for, the HAL's early set-up
// and the main registry, once per process.
void start_system();

} // namespace cli_commands_test
