/**
 * @file status_bar.h
 * The status bar: a 12-pixel column at the right edge of the back display
 * with the Bluetooth, Wi-Fi, sound, USB and battery indicators.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

/** Service entry of "StatusBarSrv"; never returns. */
int32_t status_bar_srv(void* context);

#ifdef __cplusplus
}
#endif
