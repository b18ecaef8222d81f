/**
 * @file cli_commands.cpp
 * The main registry: its creation at start-up, the debug-mode commands and
 * the greeting of its shells.
 */
#include "cli_commands/cli_commands.h"

#include "applications.h"
#include "core/check.h"
#include "core/record.h"
#include "mivo_hal_nvm.h"
#include "version/version.h"

#include <cstdio>

#ifndef CLI_DOCS_URL
// A build may define this beforehand; the value must be a C string, as the greeting prints it with
// %s.
#define CLI_DOCS_URL "[insert docs link here]"
#endif

namespace {

// Shared by the device and the debug commands; rows of the command table bring their own flags and
// stack size.
constexpr CliCommandFlag kDeviceCommandFlags = CliCommandFlagParallelSafe;

struct DeviceCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

// Device commands in registration order.
constexpr DeviceCommand kDeviceCommands[] = {
    {"device_info", cli_command_device_info},
    {"sysctl", cli_command_sysctl},
    {"display", cli_command_display},
    {"status_lights", cli_command_status_lights},
    {"light_sensor", cli_command_light_sensor},
    {"audio", cli_command_audio},
    {"sl_cli", cli_command_sl_cli},
    {"date", cli_command_date},
};

// These names are deleted whenever the debug flag is clear, at start-up too, so none may match a
// name in kDeviceCommands or the command table.
constexpr DeviceCommand kDebugCommands[] = {
    {"gpio", cli_command_gpio},
    {"factory_reset", cli_command_factory_reset},
    {"otp", cli_command_otp},
};

} // namespace

extern "C" {

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    for(const DeviceCommand& command : kDeviceCommands) {
        cli_registry_add_command(registry, command.name, kDeviceCommandFlags, command.callback,
                                 nullptr);
    }
    for(size_t i = 0; i < NORVANE_CLI_COMMANDS_COUNT; i++) {
        const NorvaneInternalCommandApplication& row = NORVANE_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr,
                                    row.stack_size);
    }
    // Published only after both tables are in, so whoever opens the record finds those commands.
    // The debug update has to follow, because it opens this record itself.
    mivo_record_create(RECORD_CLI, registry);
    cli_commands_update_debug_mode();
}

// Can be called again after the flag changes. With the flag clear at start-up it deletes names
// that were never added, and a repeated call with the flag set adds names already there, so the
// registry has to accept both.
void cli_commands_update_debug_mode(void) {
    CliRegistry* registry = mivo::record_open(records::cli);
    // Read once, so that all debug commands follow the same state even if the flag changes during
    // the loop.
    const bool debug = mivo_hal_nvm_is_flag_set(MivoHalNvmFlagDebug);
    for(const DeviceCommand& command : kDebugCommands) {
        if(debug) {
            cli_registry_add_command(registry, command.name, kDeviceCommandFlags, command.callback,
                                     nullptr);
        } else {
            cli_registry_delete_command(registry, command.name);
        }
    }
    mivo_record_close(RECORD_CLI);
}

// Colour codes take no columns on the terminal, so the rows line up there though they differ in
// length here. Each row returns to orange before its right border.
void cli_main_motd(void* context) {
    (void)context;
    // The box is orange, the letters red, "> CLI" green.
    printf("\033[38;2;255;130;0m"
           "  ______________________________________________________________\r\n"
           " /                                                              \\\r\n"
           "|   \033[91m _____   _____   _       _   _   __   __   _____ "
           "\033[38;2;255;130;0m            |\r\n"
           "|   \033[91m|  _  | |  _  \\ | |     | | | | |  \\_/  | |  ___|"
           "\033[38;2;255;130;0m            |\r\n"
           "|   \033[91m| | | | | |_| / | |     | | | | | |\\_/| | | |___ "
           "\033[38;2;255;130;0m    \033[92m> CLI\033[38;2;255;130;0m   |\r\n"
           "|   \033[91m| |_| | |  _  \\ | |___  | |_| | | |   | | |  ___|"
           "\033[38;2;255;130;0m            |\r\n"
           "|   \033[91m|_____| |_| |_| |_____| |_____| |_|   |_| |_____|"
           "\033[38;2;255;130;0m            |\r\n"
           " \\______________________________________________________________/\r\n");
    // The closing reset code ends the colours, so the firmware line and whatever the shell prints
    // next use the terminal's default.
    printf("\033[97mWelcome to Orlume \033[93mU5\033[97m Command Line Interface!\r\n"
           "Read the manual: %s\r\n"
           "Run `help` or `?` to list available commands\r\n\r\n"
           "\033[0m",
           CLI_DOCS_URL);
    const Version* version = version_get();
    // A dirty build adds its mark straight to the hash: abc123 is shown as abc123-dirty.
    printf("Firmware version: %s %s (%s%s built on %s)\r\n", version_get_gitbranch(version),
           version_get_version(version), version_get_githash(version),
           version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
}

} // extern "C"
