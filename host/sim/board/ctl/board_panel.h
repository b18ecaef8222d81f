/** @file board_panel.h The live front panel: both displays of the running board in
 *  the terminal, its status LEDs, battery, USB and mode switch below, and the
 *  terminal's keys pressing the device's keys through the co-processor program. */
#pragma once

#include <string>
#include <vector>

/** Runs the panel on a control connection `fd` with the words after "panel"
 *  (--scale N, --oled-scale 1|2|half, --256, --truecolor); the exit code:
 *  0 after q, 1 when the board went away, 2 on a usage error or without a terminal. */
int board_panel_run(int fd, const std::vector<std::string>& args);
