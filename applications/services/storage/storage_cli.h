/**
 * @file storage_cli.h
 * The command line's "storage": listing, stat, text and chunked binary
 * transfer, hashing, copying, removing, unpacking archives, volume
 * information, formatting and repartitioning, all through the storage
 * client API.
 */
#pragma once

#include "cli/cli.h"

#ifdef __cplusplus
extern "C" {
#endif

/** storage <cmd> <path> <args>; a missing or unknown subcommand, or a
 *  missing path, prints the usage. Runs in a command thread of its own
 *  with the pipe as its standard output. */
void storage_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}
#endif
