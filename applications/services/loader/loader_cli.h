/**
 * @file loader_cli.h
 * The command line's "loader": opens applications through the desktop.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PipeSide PipeSide;
typedef struct MivoString MivoString;

/** The command "loader": `open <name> [args]` or `kill`. */
void loader_cli_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}
#endif
