/**
 * @file front_display_test.h
 * Front display test: 14 patterns in 7 colours on a 72 x 16 canvas.
 * Ok or Start: next pattern; encoder: colour; long Start: display power
 * off; Back leaves.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t front_display_test_app(void* context);

#ifdef __cplusplus
}
#endif
