/**
 * @file cli_socket.h
 * The main command line over TCP: one thread, pipe and shell per
 * connection on port 23.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;

/** Start-up hook: waits for the record "network", then starts listening. */
void cli_socket_on_system_start(void);

/** Starts a session on an accepted connection (on the IP stack's worker). */
void cli_socket_client_start(struct tcp_pcb* socket);

#ifdef __cplusplus
}
#endif
