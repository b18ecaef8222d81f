/**
 * @file dsp.h
 * One step of a first-order low-pass filter.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/** alpha * previous + (1 - alpha) * input. */
float dsp_low_pass(float input, float previous, float alpha);

#ifdef __cplusplus
}
#endif
