/**
 * @file cli_commands.h
 * The main command registry, published as the "cli" record, with the
 * greeting of its shells, the common commands of the command table and the
 * device commands of this board.
 */
#pragma once

#include "cli/cli.h"
#include "cli/cli_registry.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

/** Start-up hook: creates the registry, adds the device commands and the
 *  command table, publishes "cli" and applies the debug mode. */
void cli_on_system_start(void);

/** Adds the debug-mode commands while the NVM Debug flag is set and
 *  removes them otherwise. Opens "cli". */
void cli_commands_update_debug_mode(void);

/** Greeting of the main shells, printed to the calling thread's stdout. */
void cli_main_motd(void* context);

/* Common commands (rows of the command table). */
void cli_command_free(PipeSide* pipe, MivoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, MivoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, MivoString* args, void* context);
void cli_command_echo(PipeSide* pipe, MivoString* args, void* context);
void cli_command_log(PipeSide* pipe, MivoString* args, void* context);
void cli_command_top(PipeSide* pipe, MivoString* args, void* context);

/* Device commands. */
void cli_command_device_info(PipeSide* pipe, MivoString* args, void* context);
void cli_command_sysctl(PipeSide* pipe, MivoString* args, void* context);
void cli_command_display(PipeSide* pipe, MivoString* args, void* context);
void cli_command_status_lights(PipeSide* pipe, MivoString* args, void* context);
void cli_command_light_sensor(PipeSide* pipe, MivoString* args, void* context);
void cli_command_audio(PipeSide* pipe, MivoString* args, void* context);
void cli_command_sl_cli(PipeSide* pipe, MivoString* args, void* context);
void cli_command_date(PipeSide* pipe, MivoString* args, void* context);

/* Commands present only in debug mode. */
void cli_command_gpio(PipeSide* pipe, MivoString* args, void* context);
void cli_command_factory_reset(PipeSide* pipe, MivoString* args, void* context);
void cli_command_otp(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<CliRegistry> cli{RECORD_CLI};
} // namespace records
#endif
