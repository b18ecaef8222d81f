/** @file launcher_board.h The board folder: one launcher at a time, and its files
 *  made for a new board (or thrown away with --fresh). */
#pragma once

#include "launcher_console.h"
#include "launcher_options.h"

/** Creates the folder and, for a new board, its chip, backup and eMMC files. */
bool launcher_board_prepare(const LauncherOptions& options, LauncherConsole* console);

/** Takes the board folder for this launcher until the process ends, however it
 *  ends (a lock on `<board-dir>/launcher.lock` that the kernel drops). False, after
 *  one line naming the launcher that has it, when another one runs there. */
bool launcher_board_lock(const LauncherOptions& options, LauncherConsole* console);
