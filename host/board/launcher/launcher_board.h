/** @file launcher_board.h The board folder: its files made for a new board (or
 *  thrown away with --fresh). */
#pragma once

#include "launcher_console.h"
#include "launcher_options.h"

/** Creates the folder and, for a new board, its chip, backup and eMMC files. */
bool launcher_board_prepare(const LauncherOptions& options, LauncherConsole* console);
