// The command line of the simulated board inside the firmware process: once
// the kernel runs and the command line has published its registry (the
// record "cli"), <board-dir>/shell.sock serves a shell per connection. The
// launcher's "shell" control line connects to it. Linked into the host
// firmware only.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "board_shell.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

#if defined(BOARD_SHELL_HAS_CLI_COMMANDS) && __has_include("cli_commands/cli_commands.h")
#include "cli_commands/cli_commands.h"
#define BOARD_SHELL_MOTD cli_main_motd
#elif defined(BOARD_SHELL_HAS_CLI_COMMANDS) && __has_include("cli_commands.h")
#include "cli_commands.h"
#define BOARD_SHELL_MOTD cli_main_motd
#endif

#define TAG "BoardShell"

namespace {

std::atomic<bool> shell_ready{false};

#ifndef BOARD_SHELL_MOTD
void plain_motd(void* context) {
    (void)context;
    static const char greeting[] = "\r\nOrlume command line\r\n";
    mivo_thread_stdout_write(greeting, sizeof(greeting) - 1);
}
#define BOARD_SHELL_MOTD plain_motd
#endif

// A plain thread: it only waits, and it must not count among the
// firmware's own threads.
void wait_and_listen(std::string socket_path) {
    while(!mivo_kernel_is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Held for the life of the process, as every session uses it.
    CliRegistry* registry = static_cast<CliRegistry*>(mivo_record_open("cli"));
    if(board_shell_alloc(socket_path.c_str(), registry, BOARD_SHELL_MOTD, nullptr) != nullptr) {
        shell_ready = true;
    }
}

__attribute__((constructor)) void start_firmware_shell() {
    // The board folder comes from the launcher; a firmware started by hand
    // has none and no command-line socket.
    const char* dir = std::getenv("ORLUME_BOARD_DIR");
    if(dir == nullptr || *dir == '\0')
        return;
    std::thread(wait_and_listen, std::string(dir) + "/" BOARD_SHELL_SOCKET_NAME).detach();
}

} // namespace

extern "C" bool board_firmware_shell_is_ready(void) {
    return shell_ready;
}
