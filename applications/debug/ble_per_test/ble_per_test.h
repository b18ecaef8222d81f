/**
 * @file ble_per_test.h
 * BLE packet-error-rate test: parameters on the back display, long Start
 * runs or stops the test in the co-processor's shell and shows its
 * counters, Back stops a running test or leaves; leaving restarts the
 * device. The counters are what the co-processor reports (on the
 * simulated board, its model).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t mode_work;
    uint8_t mode; /**< 0 Tx, 1 Rx */
    uint8_t channel;
    uint8_t rate;
    uint8_t payload_len;
    uint8_t payload_type;
    uint8_t hopping;
    uint8_t tx_power;
} BlePerCliSettings;

int32_t ble_per_test_app(void* context);

/** The lines that set up and start a test, in one piece. */
void ble_per_test_format_start(const BlePerCliSettings* settings, char* out, size_t size);

#ifdef __cplusplus
}
#endif
