/**
 * @file chips_ns4168.h
 * Model of the NS4168 amplifier's control pin: high is on, low is off; the
 * number of rising edges after the pin has been low for at least 100 us
 * selects the high-pass filter.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void chips_ns4168_attach(unsigned port, unsigned pin);
void chips_ns4168_reset_state(void);

typedef struct {
    bool on;
    unsigned pulses;       /**< rising edges of the last power-up */
    unsigned power_ups;    /**< power-ups seen */
    unsigned rising_edges; /**< all rising edges since the reset of the model */
} ChipsNs4168State;

void chips_ns4168_state(ChipsNs4168State* state);

#ifdef __cplusplus
}
#endif
