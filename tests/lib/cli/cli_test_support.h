// Core runtime set-up for the command-line tests, and small helpers to run
// code on a MivoThread with its standard output captured.
#pragma once

#include <functional>
#include <string>

namespace cli_test {

enum class Clock { Real, Manual };

// Registers the environment that starts the core once per test process:
// kernel scheduler, scrubber thread and the "loader" record that commands
// wait for. Call from a namespace-scope initialiser.
bool register_core_environment(Clock clock);

// Runs `body` on a fresh MivoThread and waits for it; what the thread prints
// to its standard output is returned.
std::string run_in_thread(const std::function<void()>& body, size_t stack_size = 8192);

} // namespace cli_test
