/**
 * @file network.h
 * Start-up of the IP stack and the per-thread set-up of socket users.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** Published with no object once the IP stack's worker runs. */
#define RECORD_NETWORK "network"

/** Start-up hook: brings the IP stack up, then creates the record "network". */
void network_on_system_start(void);

/** First call of every thread that uses sockets or blocking stack calls. */
void network_init_current_thread(void);

/** Last call of such a thread when it ends. */
void network_deinit_current_thread(void);

#ifdef __cplusplus
}
#endif
