/**
 * @file mqtt_client_service.cpp
 * Entry of "MqttClientSrv": the broker from the build (a launcher running
 * tests may name another host), the front frame from the GUI, and the poll.
 */
#include "mqtt_client_i.h"

#include "gui/gui.h"
#include "mivo_hal_version.h"
#include "network.h"
#include "wifi/wifi.h"

#include "core/log.h"
#include "core/record.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Runs the cloud client on one thread: it works out the broker address, fills the configuration,
// builds the client, publishes it as a record and then polls it without end. The GUI frame reaches
// the client through a callback in that configuration, which screen streaming calls for each
// frame. The client must be polled on the thread that built it, so building and polling stay
// together in the entry function.
#define TAG "MqttClient"

#ifndef ORLUME_MQTT_BROKER_HOST
#define ORLUME_MQTT_BROKER_HOST "mqtt.orlume.example"
#endif

namespace {

bool front_frame(uint8_t* frame, void* context) {
    (void)context;
    Gui* gui = mivo::record_open(records::gui);
    gui_lock(gui);
    const uint8_t* source = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
    const size_t size = gui_display_get_frame_buffer_size(gui, GuiDisplayIdFront);
    // The caller's buffer holds exactly 72 * 16 * 3 = 3456 bytes, so a frame of another size is
    // refused, not cut or padded.
    const bool ok = source != nullptr && size == MQTT_SCREEN_FRAME_SIZE;
    if(ok)
        std::memcpy(frame, source, MQTT_SCREEN_FRAME_SIZE);
    gui_unlock(gui);
    mivo_record_close(RECORD_GUI);
    return ok;
}

} // namespace

extern "C" int32_t mqtt_client_start(void* context) {
    (void)context;
    MivoString* serial = mivo_string_alloc();
    mivo_hal_version_get_uid_str(serial);
    const char* host_override = std::getenv("ORLUME_MQTT_HOST");
    // An override that is set but empty counts as not set, so the host is never an empty string
    // from the environment.
    const std::string host = host_override != nullptr && *host_override != '\0'
                                 ? host_override
                                 : ORLUME_MQTT_BROKER_HOST;
    const std::string url = "mqtts://" + host + ":8883";
    mivo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    Wifi* wifi = mivo::record_open(records::wifi);
    MqttClientConfig config{};
    config.broker_url = url.c_str();
    // The certificate must carry the same host the URL names, so an override changes both
    // together.
    config.server_name = host.c_str();
    config.session_path = MQTT_CLIENT_SESSION_PATH;
    config.ca_path = MQTT_CLIENT_CA_PATH;
    config.http_url = "http://127.0.0.1:80";
    config.wifi_state = wifi_get_state(wifi);
    config.frame_source = front_frame;
    MqttClient* client = mqtt_client_alloc(&config, mivo_string_get_cstr(serial));
    mivo_string_free(serial);
    // Created only after the client is built, so whoever opens the record gets a complete object.
    mivo_record_create(RECORD_MQTT, client);
    MIVO_LOG_I(TAG, "Service started");
    for(;;)
        mqtt_client_poll(client, 100);
    return 0;
}
