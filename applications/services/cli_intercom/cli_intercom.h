/**
 * @file cli_intercom.h
 * The tunnel to the co-processor's command shell (prompt "\r\n917>: ") over
 * intercom channel 4. One local pipe at a time is connected to it. Clients
 * open the record "cli_intercom".
 *
 * Use: create a pipe, spawn with one end, talk over the other, free the
 * other end (the co-processor is told), join, free the spawned end.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "toolbox/pipe.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

/** The co-processor shell's prompt. */
#define CLI_INTERCOM_PROMPT "\r\n917>: "

typedef enum {
    CliIntercomSpawnStatusOk = 0,
    /** Another pipe is connected (or its connection is still closing). */
    CliIntercomSpawnStatusChannelTaken = 1,
    /** The Spawn message could not be sent; the pipe end is not kept. */
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

/** Service entry ("CliIntercomSrv"); never returns. Waits for "cli" and
 *  "intercom". */
int32_t cli_intercom_srv(void* context);

/** Connects a pipe end to the co-processor's shell. The end must not be
 *  attached to an event loop. Waits for the result. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe);

/** Returns once the connection has ended and the spawned end is released
 *  (at once when nothing is connected). */
void cli_intercom_join(CliIntercom* cli_intercom);

/** Runs one command in the co-processor's shell and sends its answer (the
 *  text between the echoed command line and the next prompt) into
 *  `destination`. False when the tunnel is taken, broke, or the shell did
 *  not answer in time. */
bool cli_command_sl_cli_send_command_get_response(PipeSide* destination, const char* command);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<CliIntercom> cli_intercom{RECORD_CLI_INTERCOM};
} // namespace records
#endif
