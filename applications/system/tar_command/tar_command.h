/**
 * @file tar_command.h
 * The command line's "tar": pack a folder into an archive, or extract one.
 */
#pragma once

#include "cli/cli.h"

#ifdef __cplusplus
extern "C" {
#endif

/** tar <c|x> <path> <args>; every run ends with "RET: 0" or "RET: 1". */
void tar_command(PipeSide* pipe, MivoString* args, void* context);

#ifdef __cplusplus
}
#endif
