/** @file launcher_console.h The launcher's standard output: the debug serial port,
 *  the co-processor program's log and the launcher's own lines, none cut in two,
 *  and the control connections that follow the debug port. */
#pragma once

#include <string>

struct LauncherConsole;

LauncherConsole* launcher_console_alloc(void);
void launcher_console_free(LauncherConsole* console);

/** One whole line (with its line end), between the debug port's lines. */
void launcher_console_put_line(LauncherConsole* console, const std::string& line);
/** A line of the launcher's own: "board: <message>". */
void launcher_console_say(LauncherConsole* console, const std::string& message);

/** Copies the debug port (the firmware's standard output) until it ends, then closes `fd`. */
void launcher_console_pump_debug(LauncherConsole* console, int fd);
/** Copies a program's output line by line until it ends, then closes `fd`. */
void launcher_console_pump_lines(LauncherConsole* console, int fd);

/** A control connection that gets `reply` and then the debug port's bytes from now on;
 *  both in one step, so no debug byte can come before the reply. False if the
 *  connection took no reply. */
bool launcher_console_follow(LauncherConsole* console, int fd, const std::string& reply);
void launcher_console_unfollow(LauncherConsole* console, int fd);
/** A reply on a control connection, never inside a chunk of the debug port. */
bool launcher_console_reply(LauncherConsole* console, int fd, const std::string& text);
