/** @file launcher_snapshot.h PNG snapshots of the displays as a person sees them:
 *  "front png <path> [scale]" (colour) and "oled png <path> [scale]" (grey),
 *  a path relative to the board folder or absolute. */
#pragma once

#include <string>

#include "board_view.h"

/** True for a line this part answers. */
bool launcher_snapshot_is_command(const std::string& line);
/** Fetches the picture through `ask` and writes the file; the reply line. */
std::string launcher_snapshot_command(const std::string& line, const std::string& board_dir,
                                      const BoardViewAsk& ask);
