// The command table of these tests: the common commands as the firmware
// lists them, and one row with its own flags and stack.
#include "applications.h"
#include "cli_commands/cli_commands.h"

namespace {

void probe_command(PipeSide*, MivoString*, void*) {
    printf("probe");
}

} // namespace

extern "C" {

const NorvaneInternalCommandApplication NORVANE_CLI_COMMANDS[] = {
    {cli_command_free, "free", 2048, CliCommandFlagDefault},
    {cli_command_log, "log", 2048, CliCommandFlagDefault},
    {cli_command_top, "top", 2048, CliCommandFlagDefault},
    {cli_command_free_blocks, "free_blocks", 2048, CliCommandFlagDefault},
    {probe_command, "probe", 3072, CliCommandFlagUseShellThread},
    {cli_command_uptime, "uptime", 2048, CliCommandFlagDefault},
    {cli_command_echo, "echo", 2048, CliCommandFlagDefault},
};
const size_t NORVANE_CLI_COMMANDS_COUNT =
    sizeof(NORVANE_CLI_COMMANDS) / sizeof(NORVANE_CLI_COMMANDS[0]);

} // extern "C"
