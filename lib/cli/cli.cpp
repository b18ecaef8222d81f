/*
 * Formats text for the calling thread's standard output and tells long-running commands when to
 * stop; formatted text is first built whole on the heap, then takes the same path as raw text.
 */
#include "cli/cli.h"
#include "cli/cli_output.h"

#include "core/check.h"
#include "core/thread.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void cli_output_write(std::string_view text) {
    if(!text.empty())
        mivo_thread_stdout_write(text.data(), text.size());
}

void cli_output_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up an argument list, so the first pass works on a copy and leaves `args` for
    // the real formatting.
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if(length > 0) {
        CliString text(static_cast<size_t>(length), '\0');
        // The size includes the terminating zero, which lands on the string's own terminator:
        // "abc" has length 3 and is written with size 4.
        vsnprintf(text.data(), text.size() + 1, format, args);
        cli_output_write(text);
    }
    va_end(args);
}

void cli_output_flush(void) {
    mivo_thread_stdout_flush();
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    mivo_check(cmd);
    mivo_check(usage);
    mivo_check(arg);
    cli_output_printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    mivo_check(pipe);
    if(pipe_state(pipe) == PipeStateBroken)
        return true;
    if(pipe_bytes_available(pipe) == 0)
        return false;
    // Read from the pipe itself, so that commands that use it directly
    // (without it as their stdin) can be interrupted as well.
    char c = 0;
    if(pipe_receive(pipe, &c, 1) != 1)
        return true;
    return c == CliKeyETX;
}
