// Prints the main shell's greeting on standard output, for the
// terminal-emulator test.
#include "cli_commands/cli_commands.h"
#include "core/thread.h"
#include "mivo_core_test.h"

#include <unistd.h>

namespace {

void write_all(const char* data, size_t size, void*) {
    while(size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if(n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

int main() {
    mivo_test::core_start();
    mivo_test::run_in_thread([] {
        mivo_thread_set_stdout_callback(write_all, nullptr);
        cli_main_motd(nullptr);
        mivo_thread_stdout_flush();
        return 0;
    });
    return 0;
}
