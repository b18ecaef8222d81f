/** @file launcher_terminal.h Ctrl+C from the launcher's own terminal. Started from a
 *  terminal (as by `make run`) the launcher reads Ctrl+C as a key and stops the
 *  board cleanly: no SIGINT reaches make, which would report the run as failed.
 *  The terminal's settings come back on every way out. */
#pragma once

/** Takes the keys of standard input when it is a terminal with the launcher in
 *  its foreground; `on_interrupt` runs (on a thread of its own) for Ctrl+C. */
void launcher_terminal_take(void (*on_interrupt)(void* context), void* context);
/** Puts the terminal's settings back (async-signal-safe; nothing when not taken). */
void launcher_terminal_restore(void);
