// A shell on standard input and output, for trying the line editor by hand
// (on a terminal it switches it to raw mode while it runs) and for the
// terminal-emulator test. A few commands are registered: "echo" prints
// its arguments; "storage", "status_lights" and "sysctl" do nothing and are
// there to be completed.
#include "cli/cli.h"
#include "cli/cli_shell.h"
#include "core/init.h"
#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::atomic<bool> shell_ended{false};

int32_t scrubber(void*) {
    mivo_thread_scrub();
}

void motd(void*) {
    const char text[] = "Orlume test shell\r\n";
    mivo_thread_stdout_write(text, strlen(text));
}

void command_echo(PipeSide*, MivoString* args, void*) {
    mivo_thread_stdout_write(mivo_string_get_cstr(args), mivo_string_size(args));
    mivo_thread_stdout_write("\r\n", 2);
}

void command_nothing(PipeSide*, MivoString*, void*) {}

void write_all(const char* data, size_t size) {
    while(size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if(n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

// Keys must reach the shell one by one and unechoed, as over a raw TCP
// connection.
struct RawTerminal {
    bool active = false;
    termios saved{};
    RawTerminal() {
        if(!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        termios raw = saved;
        cfmakeraw(&raw);
        active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    void restore() {
        if(active)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        active = false;
    }
};

int main() {
    RawTerminal terminal_mode;
    mivo_init();
    MivoThread* init = mivo_thread_alloc_ex("Init", 4096, scrubber, nullptr);
    mivo_thread_start(init);
    host_kernel_start_scheduler();
    mivo_record_create("loader", nullptr);

    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "echo", CliCommandFlagDefault, command_echo, nullptr,
                                2048);
    for(const char* name : {"storage", "status_lights", "sysctl"})
        cli_registry_add_command(registry, name, CliCommandFlagParallelSafe, command_nothing,
                                 nullptr);

    PipeSideBundle pipe = pipe_alloc(1024, 1);
    PipeSide* terminal = pipe.alices_side;
    CliShell* shell = cli_shell_alloc(motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_start(shell);

    // Keyboard to shell. At the end of input the shell is asked to leave.
    std::thread input([terminal] {
        char buffer[256];
        for(;;) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if(shell_ended)
                return;
            if(n <= 0) {
                pipe_send(terminal, "\x04", 1);
                return;
            }
            pipe_send(terminal, buffer, static_cast<size_t>(n));
        }
    });
    input.detach();

    // Shell to screen, until the shell has ended and nothing is left.
    for(;;) {
        char buffer[512];
        // The state first: once the shell's side is seen gone, what it wrote
        // before leaving is all in the pipe, and is shown before the end.
        const bool ended = pipe_state(terminal) == PipeStateBroken;
        size_t n = pipe_bytes_available(terminal);
        if(n > 0) {
            if(n > sizeof(buffer))
                n = sizeof(buffer);
            write_all(buffer, pipe_receive(terminal, buffer, n));
            continue;
        }
        if(ended)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cli_shell_join(shell);
    shell_ended = true;
    cli_shell_free(shell);
    terminal_mode.restore();
    write_all("\r\n", 2);
    _exit(0);
}
