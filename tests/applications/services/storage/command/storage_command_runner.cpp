#include "storage_command_runner.h"

#include "storage/storage_cli.h"

namespace storage_command_test {

// The command table's stack size for "storage".
CommandRun::CommandRun(const std::string& args, size_t capacity)
    : PipeCommand(storage_cli_command, args, "storage", 2048, capacity) {}

std::string run(const std::string& args) {
    CommandRun command(args);
    return command.finish();
}

} // namespace storage_command_test
