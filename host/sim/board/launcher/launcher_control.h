/** @file launcher_control.h The control server: a local socket with one command per
 *  line and one reply line each, the debug-port followers and the command-line
 *  sessions spliced through to the firmware. */
#pragma once

#include "launcher_console.h"
#include "launcher_coprocessor.h"
#include "launcher_firmware.h"
#include "launcher_options.h"

struct LauncherControl;

LauncherControl* launcher_control_alloc(const LauncherOptions& options, LauncherConsole* console,
                                        LauncherFirmware* firmware,
                                        LauncherCoprocessor* coprocessor);
/** Frees a control server that was never opened. */
void launcher_control_free(LauncherControl* control);
/** Removes the socket. The structure itself stays: threads serving connections
 *  may use it until the process ends. */
void launcher_control_close(LauncherControl* control);

/** Listens on the control socket and serves each connection on a thread of its own. */
bool launcher_control_open(LauncherControl* control);
