// A shell on one end of a pipe, driven from the test thread as a terminal
// would: bytes in, bytes out. Ends of keys are found with a notification,
// which the shell prints only after the keys sent before it.
#pragma once

#include "cli/cli.h"
#include "cli/cli_shell.h"

#include <string>
#include <vector>

namespace cli_test {

class ShellHarness {
  public:
    static constexpr size_t kPipeSize = 16384;

    explicit ShellHarness(CliRegistry* registry, const char* prompt = nullptr);
    ~ShellHarness();

    // Starts the shell and reads up to its first prompt; returns that output.
    std::string start();

    // Sends bytes one at a time, each once the shell has taken the previous.
    void type(const std::string& bytes);
    // Sends bytes in one go.
    void send(const std::string& bytes);

    // Output up to the notification barrier, with the line and cursor the
    // shell redrew after it.
    struct Sync {
        std::string output;
        std::string line;
        size_t cursor;
        std::string after; // redraw and anything after it
    };
    Sync sync();

    // Reads what is available now, or waits (advancing a manual clock) for
    // output ending in `marker`.
    std::string read_available();
    std::string read_until(const std::string& marker, unsigned limit_ms = 5000);

    bool wait_stopped(unsigned limit_ms = 5000);
    void close_user_side();

    CliShell* shell() const {
        return shell_;
    }
    PipeSide* user() const {
        return user_;
    }
    const std::vector<CliString>& history() const;

  private:
    CliRegistry* registry_;
    CliShell* shell_;
    PipeSide* user_;
    std::string prompt_text_;
    std::string pending_;
    bool joined_ = false;
};

// The greeting the harness's shells print.
constexpr const char* kMotd = "MOTD";

} // namespace cli_test
