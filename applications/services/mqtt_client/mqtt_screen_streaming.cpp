/**
 * @file mqtt_screen_streaming.cpp
 * Publishes the front display's frame twice a second to the topic the
 * cloud's last stream request named.
 */
#include "mqtt_client_i.h"

#include "core/log.h"

#include <cstdlib>
#include <cstring>

// Sends the front frame to the cloud through a repeating timer on the client's network manager. A
// request with a payload starts the stream or gives it a new topic, and an empty one stops it. The
// topic pointer doubles as the running flag: the buffer, timer and topic are set up together and
// released together, so a null topic means that nothing runs.
#define TAG "MqttScreenStreaming"

namespace {

// Clears the stream's fields but does not free the timer itself. The caller has to deal with the
// timer first, since its pointer is lost here.
void stream_release(MqttClient* client) {
    std::free(client->screen_stream_buf);
    std::free(client->screen_stream_topic);
    client->screen_stream_buf = nullptr;
    client->screen_stream_topic = nullptr;
    client->screen_stream_timer = nullptr;
}

void stream_timer_callback(void* arg) {
    MqttClient* client = static_cast<MqttClient*>(arg);
    // With no frame to be had, this tick is skipped and the stream goes on; the next tick tries
    // again.
    if(client->config.frame_source != nullptr &&
       !client->config.frame_source(client->screen_stream_buf, client->config.frame_context))
        return;
    if(client->conn != nullptr) {
        mqtt_client_publish(client, mg_str(client->screen_stream_topic),
                            mg_str_n(reinterpret_cast<const char*>(client->screen_stream_buf),
                                     MQTT_SCREEN_FRAME_SIZE),
                            0, nullptr, 0);
        return;
    }
    MIVO_LOG_E(TAG, "Connection lost");
    MIVO_LOG_I(TAG, "End");
    // Inside its own call: the manager frees the timer once it is no longer repeating.
    client->screen_stream_timer->flags &= ~static_cast<unsigned>(MG_TIMER_REPEAT);
    stream_release(client);
}

void stream_start(MqttClient* client, struct mg_str topic) {
    // A second request while streaming keeps the buffer and timer and replaces only the topic, so
    // the frame rhythm is not disturbed.
    if(client->screen_stream_topic == nullptr) {
        MIVO_LOG_I(TAG, "Start");
        client->screen_stream_buf = static_cast<uint8_t*>(std::calloc(1, MQTT_SCREEN_FRAME_SIZE));
        client->screen_stream_timer =
            mg_timer_add(&client->mgr, MQTT_SCREEN_STREAM_INTERVAL_MS,
                         MG_TIMER_REPEAT | MG_TIMER_RUN_NOW, stream_timer_callback, client);
    }
    std::free(client->screen_stream_topic);
    // The property's text lies inside the received message and has no NUL of its own, so it is
    // copied with one added; the timer callback later reads it as a C string.
    client->screen_stream_topic = static_cast<char*>(std::malloc(topic.len + 1));
    std::memcpy(client->screen_stream_topic, topic.buf, topic.len);
    client->screen_stream_topic[topic.len] = '\0';
}

} // namespace

void mqtt_screen_streaming_handle(MqttClient* client, struct mg_mqtt_message* mm) {
    if(mm->data.len == 0) {
        mqtt_screen_streaming_stop(client);
        return;
    }
    struct mg_mqtt_prop prop;
    // If a message carries several response topics, the last non-empty one wins. Without one, a
    // running stream is left as it is.
    for(size_t ofs = mg_mqtt_next_prop(mm, &prop, 0); ofs > 0;
        ofs = mg_mqtt_next_prop(mm, &prop, ofs)) {
        if(prop.id == MQTT_PROP_RESPONSE_TOPIC && prop.val.len > 0)
            stream_start(client, prop.val);
    }
}

void mqtt_screen_streaming_stop(MqttClient* client) {
    if(client->screen_stream_topic == nullptr)
        return;
    MIVO_LOG_I(TAG, "End");
    // mg_timer_free only takes the timer off the manager's list; its memory is freed by the next
    // call. Both need the pointer that stream_release clears.
    mg_timer_free(&client->mgr.timers, client->screen_stream_timer);
    mg_free(client->screen_stream_timer);
    stream_release(client);
}
