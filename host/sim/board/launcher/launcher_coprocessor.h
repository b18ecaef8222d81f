/** @file launcher_coprocessor.h The radio co-processor program beside the firmware:
 *  started before the first firmware run, kept across resets, stopped at the end;
 *  and the lines for its control socket. */
#pragma once

#include <functional>
#include <string>

#include "launcher_console.h"
#include "launcher_options.h"

struct LauncherCoprocessor;

LauncherCoprocessor* launcher_coprocessor_alloc(LauncherConsole* console);
void launcher_coprocessor_free(LauncherCoprocessor* coprocessor);

/** Runs the program in this network namespace, bridging Wi-Fi frames to
 *  `air_interface` (call before starting it). */
void launcher_coprocessor_set_network(LauncherCoprocessor* coprocessor, int netns_fd,
                                      const std::string& air_interface);
/** Starts the program and waits until its wire socket is there, however
 *  long that takes; false when the program ends first or `cancelled` says
 *  the board is ending. */
bool launcher_coprocessor_start(LauncherCoprocessor* coprocessor, const LauncherOptions& options,
                                const std::function<bool()>& cancelled);
/** Stops it (SIGTERM, then SIGKILL after 2 s) and removes its sockets. */
void launcher_coprocessor_stop(LauncherCoprocessor* coprocessor);
/** The wire's socket for the firmware, empty without a co-processor. */
std::string launcher_coprocessor_socket(LauncherCoprocessor* coprocessor);
/** A line for the program's control socket; its one-line reply ("ok ..." or "error ..."). */
std::string launcher_coprocessor_command(LauncherCoprocessor* coprocessor, const std::string& line);
