/**
 * @file cli.h
 * Command-line vocabulary shared by every command: command flags, the
 * execute callback, the usage message and the stop test of long-running
 * commands. The registry, argument readers, key decoder and shell have
 * headers of their own, included here for convenience.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "toolbox/pipe.h"

/** How a command runs (bit set, stored in one byte). */
typedef enum : uint8_t {
    CliCommandFlagDefault = 0,                /**< own thread, the pipe as its stdin and stdout */
    CliCommandFlagParallelSafe = (1 << 0),    /**< may run beside others (carried only) */
    CliCommandFlagInsomniaSafe = (1 << 1),    /**< may run while the system sleeps (carried only) */
    CliCommandFlagDontAttachStdio = (1 << 2), /**< own thread, uses the pipe directly */
    CliCommandFlagUseShellThread = (1 << 3),  /**< runs inline on the shell's thread */
    CliCommandFlagExternal = (1 << 4),        /**< loaded from a file (never by these shells) */
} CliCommandFlag;

inline CliCommandFlag operator|(CliCommandFlag a, CliCommandFlag b) {
    return static_cast<CliCommandFlag>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

/** Called with the command's pipe, everything after the command name and the
 *  registration context. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, MivoString* args, void* context);

/** Where a shell would look for commands stored as files; no shell of this
 *  system uses one. */
typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

/** Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>". All three
 *  texts must be present. */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);

/** True when the pipe is broken, or when a byte is waiting and it is ETX
 *  (Ctrl+C). A waiting byte is consumed either way. Long-running commands
 *  poll this to know when to stop. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#include "cli/cli_ansi.h"
#include "cli/cli_args.h"
#include "cli/cli_registry.h"
