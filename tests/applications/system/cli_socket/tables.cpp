// This program's command table: empty, its registry is its own.
#include "applications.h"

extern "C" {
const NorvaneInternalCommandApplication NORVANE_CLI_COMMANDS[] = {
    {nullptr, "", 0, CliCommandFlagDefault}};
const size_t NORVANE_CLI_COMMANDS_COUNT = 0;
}
