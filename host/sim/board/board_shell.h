/**
 * @file board_shell.h
 * The simulated board's command line: a UNIX socket in the board folder on
 * which every connection gets a shell of its own, over a pipe of 1024 bytes
 * each way, until the peer leaves or the user leaves the shell. Bytes pass
 * unchanged in both directions. Host only; the device's command line comes
 * over its network.
 */
#pragma once

#include <stddef.h>

#include "cli/cli_registry.h"
#include "cli/cli_shell.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BoardShell BoardShell;

/** Socket file name inside the board folder. */
#define BOARD_SHELL_SOCKET_NAME "shell.sock"

/** Listens on socket_path (an old socket file there is replaced) and serves
 *  each connection with a shell over registry (not owned) greeting with motd.
 *  Needs the running kernel. NULL (and a logged error) when the socket cannot
 *  be opened. */
BoardShell* board_shell_alloc(const char* socket_path, CliRegistry* registry, CliShellMotd motd,
                              void* motd_context);

/** Stops listening, ends every session (their peers see the connection
 *  close) and waits for their shells. */
void board_shell_free(BoardShell* shell);

/** Sessions whose connection is still being served. */
size_t board_shell_get_session_count(BoardShell* shell);

#ifdef __cplusplus
}
#endif
