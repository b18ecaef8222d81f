/**
 * @file fetch_cli.h
 * The "fetch" command: one URL to the terminal or into a file.
 */
#pragma once

#include "cli/cli.h"

#ifdef __cplusplus
extern "C" {
#endif

void fetch_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}
#endif
