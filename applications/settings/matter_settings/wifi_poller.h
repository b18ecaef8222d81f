/**
 * @file wifi_poller.h
 * Asks the Wi-Fi service every 2 s whether the link is up, on a thread of
 * its own ("SettingsWifiPoller"), and reports each change to one callback.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    WifiPollerStateLinkDown = 0,
    WifiPollerStateLinkUp = 1,
} WifiPollerState;

typedef void (*WifiPollerCallback)(void* context, WifiPollerState state);

typedef struct WifiPoller WifiPoller;

/** Starts the thread; the first poll runs at once. */
WifiPoller* wifi_poller_alloc(void);
/** Asks the thread to stop and returns at once; the thread releases the poller. */
void wifi_poller_free(WifiPoller* poller);
/**
 * Sets (or, with a null callback, clears) the callback, under the poller's
 * mutex: no call runs after clearing returns. A link already up is
 * reported to a new callback at once, so a prompt that waits for the link
 * cannot miss a change made just before.
 */
void wifi_poller_set_callback(WifiPoller* poller, WifiPollerCallback callback, void* context);
WifiPollerState wifi_poller_get_state(WifiPoller* poller);

#ifdef __cplusplus
}
#endif
