/**
 * @file cli_commands_i.h
 * What the command files of this folder share.
 */
#pragma once

#include "cli/cli_ansi.h"
#include "toolbox/pipe.h"

typedef enum {
    CliCommandsAnswerYes,
    CliCommandsAnswerNo,
    CliCommandsAnswerInterrupted, /**< Ctrl+C */
    CliCommandsAnswerClosed,      /**< the connection went away */
} CliCommandsAnswer;

/** Waits for y/Y or n/N on the pipe, ignoring every other character. */
CliCommandsAnswer cli_commands_wait_answer(PipeSide* pipe);
