/**
 * @file light_sensor_test.h
 * Light sensor test: raw 600 nm and 840 nm counts, instant and mean lux
 * and the light level on the back display, every 16 ms. Back leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t light_sensor_test_app(void* context);

#ifdef __cplusplus
}
#endif
