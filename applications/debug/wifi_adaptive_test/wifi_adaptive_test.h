/**
 * @file wifi_adaptive_test.h
 * Wi-Fi adaptive test: while Wi-Fi is connected, a worker sends UDP
 * datagrams of WIFI_ADAPTIVE_TEST_PACKET_SIZE bytes (byte i is i modulo
 * 255) without pause to the own address with its last byte replaced by
 * 50, port WIFI_ADAPTIVE_TEST_PORT, until the application ends.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_ADAPTIVE_TEST_PACKET_SIZE 977U
#define WIFI_ADAPTIVE_TEST_PORT 5000U
#define WIFI_ADAPTIVE_TEST_TARGET_HOST 50U

/** The target of a device address: the same address ending in 50,
 *  whatever the network mask. */
void wifi_adaptive_test_target(const uint8_t local[4], uint8_t remote[4]);

/** Application entry: Back or the exit signal ends it. */
int32_t wifi_adaptive_test_app(void* context);

#ifdef __cplusplus
}
#endif
