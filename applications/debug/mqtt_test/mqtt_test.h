/**
 * @file mqtt_test.h
 * MQTT test: the cloud client's status on the back display; a short Start
 * asks for a link PIN (only while connected and not linked), a long Start
 * forgets the account link, a short Back leaves. Each status drawn is also
 * logged under "MqttTest".
 */
#pragma once

#include <stdint.h>

#include "mqtt_client/mqtt_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The status and message label texts of a client status. */
void mqtt_test_status_texts(MqttClientStatus status, const char** status_text,
                            const char** message_text);

/** Application entry. */
int32_t mqtt_test_app(void* context);

#ifdef __cplusplus
}
#endif
