/**
 * @file mivo_hal_debug.h
 * Debug connection.
 */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Keep (or stop keeping) the debug connection alive in Stop and Standby. */
void mivo_hal_debug_enable(void);
void mivo_hal_debug_disable(void);

/** Whether a debugger is attached (the core's debug-enable status bit;
 *  on the host: a tracer is attached to the process). */
bool mivo_hal_debug_is_attached(void);

#ifdef __cplusplus
}
#endif
