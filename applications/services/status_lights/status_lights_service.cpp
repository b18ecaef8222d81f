/**
 * @file status_lights_service.cpp
 * The "StatusLightsSrv" thread: applies preset and brightness requests in
 * queue order, follows the light level while the brightness is automatic,
 * and sends every result to the co-processor on channel 3.
 */
#include "status_lights_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "light_sensor/light_sensor.h"
#include "toolbox/brightness_setting.h"

// A single event loop thread works on the brightness setting and the last applied light level,
// which is why both are plain fields. Client requests arrive as queue messages, go through a
// handler table indexed by type, and release their lock once handled. Light levels take a second
// path: the sensor's thread leaves the newest one in an atomic and wakes the loop once, by message
// or custom event, until the loop picks it up. Setup must finish before the record is published,
// because clients reach the service through it.
#define TAG "StatusLights"

namespace {

// Blocks the loop for as long as the send takes, so requests queue up behind a slow link. A short
// send is only logged and no handler learns of it.
void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand& command) {
    const size_t sent = intercom_tx(status_lights->intercom, IntercomChannelStatusLights,
                                    command.bytes, sizeof(command.bytes), MivoWaitForever);
    // The link gives up only when the co-processor stopped answering; the
    // lights then keep what they show, and the rest of the system goes on.
    if(sent != sizeof(command.bytes))
        MIVO_LOG_E(TAG, "Failed to send data");
}

// The automatic setting is a marker and not a percentage, so it must be turned into one here
// before it goes into a command.
uint8_t status_lights_current_percent(const StatusLights* status_lights) {
    if(status_lights->brightness == STATUS_LIGHTS_BRIGHTNESS_AUTO)
        return status_lights_light_sensor_level_to_brightness(status_lights->light_level);
    return status_lights->brightness;
}

void status_lights_do_set_brightness(StatusLights* status_lights,
                                     const StatusLightsMessage& message) {
    // Stored first, because the percentage sent below is worked out from this field. A request for
    // 40 sends 40; a request for automatic sends the value that belongs to the last applied light
    // level.
    status_lights->brightness = message.as_set_brightness.brightness;
    // What is saved is the setting itself, marker included, so automatic stays automatic after a
    // restart instead of becoming the percentage of that moment.
    if(message.as_set_brightness.do_save)
        brightness_setting_save(STATUS_LIGHTS_SETTINGS_PATH, status_lights->brightness, TAG);
    status_lights_send_command(status_lights, status_lights_command_set_brightness(
                                                  status_lights_current_percent(status_lights)));
}

void status_lights_do_get_brightness(StatusLights* status_lights,
                                     const StatusLightsMessage& message) {
    // The result goes straight into the caller's memory, which must stay valid until the message's
    // lock is released. The caller gets the setting, so it may receive the automatic marker
    // instead of a percentage.
    mivo_check(message.as_get_brightness.brightness != nullptr);
    *message.as_get_brightness.brightness = status_lights->brightness;
}

void status_lights_do_run_preset(StatusLights* status_lights, const StatusLightsMessage& message) {
    status_lights_send_command(status_lights,
                               status_lights_command_run_preset(message.as_run_preset.preset,
                                                                message.as_run_preset.color));
}

void status_lights_apply_light_level(StatusLights* status_lights) {
    // Cleared before the read: a change published from now on posts again.
    status_lights->light_update_pending.store(false);
    // Loaded once into a local, so the value checked is the value used even if the sensor's thread
    // stores another one meanwhile.
    uint8_t level = status_lights->latest_light_level.load();
    // The sensor's levels are 0..10; anything else would not be a level.
    if(level > 10U)
        level = 10U;
    // Kept under a fixed brightness too, so a later switch to automatic starts from the current
    // level without waiting for the next sensor event.
    status_lights->light_level = level;
    if(status_lights->brightness == STATUS_LIGHTS_BRIGHTNESS_AUTO) {
        status_lights_send_command(
            status_lights,
            status_lights_command_set_brightness(status_lights_current_percent(status_lights)));
    }
}

void status_lights_on_light_sensor_event(StatusLights* status_lights,
                                         const StatusLightsMessage& message) {
    MIVO_UNUSED(message); // the latest level, which may be newer than the message's
    status_lights_apply_light_level(status_lights);
}

typedef void (*StatusLightsHandler)(StatusLights*, const StatusLightsMessage&);

// In the order of StatusLightsMessageType.
constexpr StatusLightsHandler kHandlers[StatusLightsMessageTypeCount] = {
    status_lights_do_set_brightness,
    status_lights_do_get_brightness,
    status_lights_do_run_preset,
    status_lights_on_light_sensor_event,
};

// Handles one message per call. The message is copied out of the queue, but pointers inside it
// still refer to the sender's memory.
void status_lights_message_queue_callback(void* object, void* context) {
    MIVO_UNUSED(object);
    StatusLights* status_lights = static_cast<StatusLights*>(context);
    StatusLightsMessage message;
    mivo_check(mivo_message_queue_get(status_lights->message_queue, &message, MivoWaitForever) ==
               MivoStatusOk);
    // The type is used as an index into kHandlers, so a value outside the table must halt here.
    mivo_check(message.type < StatusLightsMessageTypeCount);
    kHandlers[message.type](status_lights, message);
    // Released only after the handler has returned, so that a waiting caller finds its result
    // written when it goes on.
    api_lock_unlock(message.api_lock);
}

// The fallback for a level change that found the queue full. It needs no data, since the level is
// read from the atomic.
void status_lights_custom_event_callback(uint32_t events, void* context) {
    StatusLights* status_lights = static_cast<StatusLights*>(context);
    if(events & STATUS_LIGHTS_EVENT_LIGHT_LEVEL)
        status_lights_apply_light_level(status_lights);
}

// Settings pass between the brightness file and this service without conversion, so both must use
// the same value for automatic.
static_assert(STATUS_LIGHTS_BRIGHTNESS_AUTO == BRIGHTNESS_SETTING_AUTO);

} // namespace

extern "C" {

void status_lights_light_sensor_event(void* message, void* context) {
    mivo_check(message != nullptr);
    mivo_check(context != nullptr);
    StatusLights* status_lights = static_cast<StatusLights*>(context);
    const LightSensorEvent* event = static_cast<const LightSensorEvent*>(message);
    if(event->type != LightSensorEventTypeLightLevelChanged)
        return;
    // Stored before the flag is tested. The other way round, the loop could clear the flag and
    // read the old level in between, and the new one would wait for the next event.
    status_lights->latest_light_level.store(event->light_level);
    // If an update is already on its way, it will pick up this level too. With levels 3 and 5
    // arriving before the loop runs, 3 posts a message, 5 only replaces the stored value, and the
    // loop applies 5 once.
    if(status_lights->light_update_pending.exchange(true))
        return;
    StatusLightsMessage update = {};
    update.type = StatusLightsMessageTypeLightSensorUpdate;
    update.as_light_sensor_update.light_level = event->light_level;
    // This runs in the light sensor's thread under its hub: never wait here.
    // With the queue full (the link is slow) the loop is woken instead.
    if(mivo_message_queue_put(status_lights->message_queue, &update, 0) != MivoStatusOk)
        mivo_event_loop_set_custom_event(status_lights->event_loop,
                                         STATUS_LIGHTS_EVENT_LIGHT_LEVEL);
}

// Runs in the service's own thread before its loop starts, so whatever is queued here is handled
// once status_lights_srv() enters the loop.
StatusLights* status_lights_alloc(void) {
    StatusLights* status_lights = new(memmgr_calloc(1, sizeof(StatusLights))) StatusLights{};
    status_lights->brightness = STATUS_LIGHTS_BRIGHTNESS_AUTO;
    // Stands in until the first sensor event: automatic brightness is computed from level 0 up to
    // then.
    status_lights->light_level = 0;
    status_lights->latest_light_level.store(0);
    status_lights->light_update_pending.store(false);
    status_lights->event_loop = mivo_event_loop_alloc();
    status_lights->message_queue =
        mivo_message_queue_alloc(STATUS_LIGHTS_MESSAGE_QUEUE_SIZE, sizeof(StatusLightsMessage));
    mivo_event_loop_subscribe_message_queue(status_lights->event_loop, status_lights->message_queue,
                                            MivoEventLoopEventIn,
                                            status_lights_message_queue_callback, status_lights);
    mivo_event_loop_set_custom_event_callback(status_lights->event_loop,
                                              status_lights_custom_event_callback, status_lights);

    status_lights->intercom = mivo::record_open(records::intercom);
    status_lights->light_sensor_events = mivo::record_open(records::light_sensor_events);
    // Subscribed only now because the callback may run in another thread at once, and it uses the
    // queue, the event loop and both atomics.
    status_lights->light_sensor_subscription = mivo_pubsub_subscribe(
        status_lights->light_sensor_events, status_lights_light_sensor_event, status_lights);

    // Applied, and written back, at every start.
    status_lights_set_brightness(status_lights,
                                 brightness_setting_load(STATUS_LIGHTS_SETTINGS_PATH, TAG));

    // Published last, so that whoever opens the record finds the queue, the loop and the intercom
    // in place.
    mivo_record_create(RECORD_STATUS_LIGHTS, status_lights);
    return status_lights;
}

int32_t status_lights_srv(void* context) {
    MIVO_UNUSED(context);
    StatusLights* status_lights = status_lights_alloc();
    mivo_event_loop_run(status_lights->event_loop);
    return 0;
}

} // extern "C"
