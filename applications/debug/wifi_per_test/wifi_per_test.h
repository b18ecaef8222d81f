/**
 * @file wifi_per_test.h
 * Wi-Fi packet-error-rate test: parameters on the back display, long Start
 * runs or stops the test in the co-processor's shell and shows its
 * counters, Back stops a running test or leaves. The counters are what
 * the co-processor reports (on the simulated board, its model).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* mode_work; /**< sent as it is */
    uint8_t mode;          /**< 0 Tx, 1 Rx */
    uint8_t channel;
    const char* rate; /**< sent as it is */
    uint8_t tx_power;
} WifiPerCliSettings;

int32_t wifi_per_test_app(void* context);

/** The lines that set up and start a test, in one piece. */
void wifi_per_test_format_start(const WifiPerCliSettings* settings, char* out, size_t size);

#ifdef __cplusplus
}
#endif
