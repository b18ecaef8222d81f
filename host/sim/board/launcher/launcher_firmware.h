/** @file launcher_firmware.h Firmware runs: one firmware process at a time on the
 *  board folder, its control link, the requests that end a run (reset pin,
 *  power off, quit), the hold between a reset and the next start, and the
 *  firmware's TCP command-line listener kept across runs. */
#pragma once

#include <string>

#include "launcher_console.h"
#include "launcher_options.h"

/** What ends a run, weakest first: a later request only ever raises it. */
enum class LauncherStop { None, Reset, PowerOff, Quit };

struct LauncherRunResult {
    bool exited = false;
    int code = 0;
    int signal = 0;
};

struct LauncherFirmware;

LauncherFirmware* launcher_firmware_alloc(const LauncherOptions& options, LauncherConsole* console);
void launcher_firmware_free(LauncherFirmware* firmware);

/** Opens the TCP listener the firmware's command line gets in every run. */
bool launcher_firmware_open_cli(LauncherFirmware* firmware);
/** Runs the firmware in this network namespace from now on (-1: the
 *  launcher's own). Either way both host listeners are handed down. */
void launcher_firmware_set_netns(LauncherFirmware* firmware, int netns_fd);
/** Opens the host listener for the device's HTTP port and says where it is. */
bool launcher_firmware_open_http(LauncherFirmware* firmware);

/** Waits while starts are held; returns the request pending before the next
 *  start (a reset is used up by it) and records `reason` as the last reset. */
LauncherStop launcher_firmware_before_start(LauncherFirmware* firmware, int reason);
/** Runs the firmware once, until it exits or is stopped. */
LauncherRunResult launcher_firmware_run(LauncherFirmware* firmware, int reason,
                                        const std::string& coprocessor_socket);
/** The request that ended the run (a reset is used up). */
LauncherStop launcher_firmware_after_run(LauncherFirmware* firmware);
int launcher_firmware_boots(LauncherFirmware* firmware);

/** Asks the running firmware to stop for `why`: the reset line stops the chip at once. */
void launcher_firmware_stop(LauncherFirmware* firmware, LauncherStop why);
/** True once a power off or quit waits to end the board (or a terminating
 *  signal came): nothing is to be waited for any more. */
bool launcher_firmware_ending(LauncherFirmware* firmware);
/** "restart hold" (true) or "restart release" (false). */
void launcher_firmware_hold(LauncherFirmware* firmware, bool hold);
/** The `status` reply. */
std::string launcher_firmware_status(LauncherFirmware* firmware);
/** One line for the firmware's board models; the reply line. */
std::string launcher_firmware_command(LauncherFirmware* firmware, const std::string& line);

/** For SIGINT/SIGTERM handlers: remembers the signal and kills the running firmware. */
void launcher_firmware_on_signal(int signal);
/** The terminating signal caught, or 0. */
int launcher_firmware_terminating_signal(void);
