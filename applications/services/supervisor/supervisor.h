/**
 * @file supervisor.h
 * Supervisor service: system warnings (battery, storage, co-processor
 * link) shown in front of everything on both displays, an OK action for
 * the storage warnings, and the power off of a critical battery.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Service entry of "Supervisor"; never returns. Publishes no record. */
int32_t supervisor_start(void* context);

#ifdef __cplusplus
}
#endif
