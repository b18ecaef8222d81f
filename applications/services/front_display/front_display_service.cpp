/**
 * @file front_display_service.cpp
 * The "FrontDisplaySrv" thread: the latest frame, one transfer in flight,
 * brightness from the setting or the light level, and the matrix's
 * power-enable line.
 */
#include "front_display_i.h"

#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "light_sensor/light_sensor.h"
#include "mivo_hal_gpio.h"
#include "toolbox/brightness_setting.h"

// Runs the front matrix from one event loop, which owns the latest frame and decides when it is
// sent. Draws, brightness changes and light levels arrive as queue messages, while interrupts
// leave bits in irq_events and post a message just to wake the loop. Each message first settles
// the pending bits, then its own work, and at the end sends last_frame if the display is on, idle
// and out of date. Frames drawn during a transfer therefore overwrite each other, and only the
// newest goes out.
#define TAG "FrontDisplaySrv"

namespace {

constexpr int32_t brightness_max = BRIGHTNESS_SETTING_MAX;
constexpr int32_t brightness_auto = FRONT_DISPLAY_BRIGHTNESS_AUTO;
// The setting is stored and loaded through the toolbox but compared with the display's own
// constant, so the two automatic values must agree.
static_assert(brightness_auto == BRIGHTNESS_SETTING_AUTO);

uint8_t effective_brightness(const FrontDisplaySrv* display) {
    return front_display_get_brightness(display->brightness_override, display->sensor_level);
}

void save_brightness(const FrontDisplaySrv* display) {
    brightness_setting_save(FRONT_DISPLAY_SETTINGS_PATH,
                            static_cast<uint8_t>(display->brightness_override), TAG);
}

// Interrupt side: the bit carries the event, the message only wakes the
// thread, so a full queue delays the event but never loses it.
void post_irq(FrontDisplaySrv* display, FrontDisplayIrq irq, FrontDisplayMessageType type) {
    // The bit is set before the message is queued, so the thread woken by it finds the event. The
    // put does not wait, as this runs in interrupts, and its result does not matter: any later
    // message also collects the bit.
    __atomic_fetch_or(&display->irq_events, static_cast<uint32_t>(irq), __ATOMIC_RELEASE);
    FrontDisplayMessage message = {};
    message.type = type;
    mivo_message_queue_put(display->message_queue, &message, 0);
}

// Callers check enabled and send_in_progress first, because the driver halts if a transfer is
// still in flight. need_update is cleared here and set again by whatever changes the picture
// during the transfer.
void send_last_frame(FrontDisplaySrv* display) {
    display->need_update = false;
    display->send_in_progress = true;
    display->frames_sent++;
    front_display_driver_send_frame(display->last_frame);
}

void front_display_update_done_callback(void* context) {
    post_irq(static_cast<FrontDisplaySrv*>(context), FrontDisplayIrqDrawEnd,
             FrontDisplayMessageTypeDrawEnd);
}

void front_display_power_irq_callback(void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    // The level read now tells which way the line went, so the same callback serves both
    // directions.
    if(mivo_hal_display_power_pin_read())
        post_irq(display, FrontDisplayIrqOn, FrontDisplayMessageTypeOn);
    else
        post_irq(display, FrontDisplayIrqOff, FrontDisplayMessageTypeOff);
}

// Holds the supply off for 50 ms and on for another 50 ms, blocking the loop for about 100 ms. The
// pin interrupt is masked meanwhile, since the service is driving the very line it watches.
void front_display_power_reset(FrontDisplaySrv* display) {
    mivo_hal_display_power_pin_interrupt_disable();
    mivo_hal_display_power_disable();
    mivo_delay_ms(FRONT_DISPLAY_POWER_RESET_MS);
    mivo_hal_display_power_enable();
    mivo_delay_ms(FRONT_DISPLAY_POWER_RESET_MS);
    mivo_hal_display_power_pin_interrupt_enable();
    // Edges of the reset's own pulse, latched while masked, are not a
    // request to switch off.
    __atomic_fetch_and(&display->irq_events,
                       ~static_cast<uint32_t>(FrontDisplayIrqOn | FrontDisplayIrqOff),
                       __ATOMIC_ACQ_REL);
}

void front_display_stop(FrontDisplaySrv* display) {
    // The scan goes first: its line interrupt starts the driver's DMA and must not fire once the
    // OCTOSPI is released.
    front_display_scan_deinit();
    front_display_driver_deinit();
    display->enabled = false;
    display->send_in_progress = false;
}

// Running afterwards unless the transfers never came back (no scan): then
// everything is released again and the next On tries once more.
void front_display_start(FrontDisplaySrv* display) {
    front_display_scan_init();
    front_display_driver_init(effective_brightness(display));
    // Has to follow the driver's init, which zeroes the callback, and come before the first real
    // frame, whose completion clears send_in_progress.
    front_display_driver_set_update_callback(front_display_update_done_callback, display);
    // The driver's start-up frames leave only at scan boundaries, so the scan must already be
    // running.
    front_display_scan_start();
    const bool started = front_display_driver_start();
    mivo_delay_ms(FRONT_DISPLAY_START_SETTLE_MS);
    if(!started) {
        MIVO_LOG_E(TAG, "Display did not start");
        front_display_stop(display);
        return;
    }
    display->enabled = true;
    // Makes the next after-message step send last_frame: the picture from before a power cycle, or
    // all zeros if nothing has been drawn yet.
    display->need_update = true;
}

void handle_power_on(FrontDisplaySrv* display) {
    if(display->enabled)
        return;
    front_display_power_reset(display);
    front_display_start(display);
}

void handle_irq_events(FrontDisplaySrv* display) {
    // Takes and clears all bits in one step, so an event arriving during the handling stays for
    // the next message. Off is handled before On: with both set and the line high, a running
    // display is stopped and started again; with the line low it is only stopped.
    const uint32_t events = __atomic_exchange_n(&display->irq_events, 0U, __ATOMIC_ACQUIRE);
    if(events & FrontDisplayIrqDrawEnd)
        display->send_in_progress = false;
    if((events & FrontDisplayIrqOff) && display->enabled)
        front_display_stop(display);
    // The line's level now decides after an Off and an On seen together.
    if((events & FrontDisplayIrqOn) && mivo_hal_display_power_pin_read())
        handle_power_on(display);
}

void front_display_light_sensor_event(void* message, void* context) {
    auto* display = static_cast<FrontDisplaySrv*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    if(event->type != LightSensorEventTypeLightLevelChanged)
        return;
    // The level travels through the queue instead of being written here, so sensor_level is
    // changed by the loop alone.
    FrontDisplayMessage post_message = {};
    post_message.type = FrontDisplayMessageTypeLightSensor;
    post_message.light_level = event->light_level;
    front_display_post(display, &post_message);
}

} // namespace

extern "C" {

void front_display_message_queue_callback(void* object, void* context) {
    (void)object;
    auto* display = static_cast<FrontDisplaySrv*>(context);
    FrontDisplayMessage message = {};
    if(mivo_message_queue_get(display->message_queue, &message, 0) != MivoStatusOk)
        mivo_crash("FrontDisplaySrv: Failed to get message from queue");

    // Done for every message type, so a bit whose own wake-up found the queue full is picked up by
    // whichever message comes next.
    handle_irq_events(display);

    switch(message.type) {
        case FrontDisplayMessageTypeDraw:
            mivo_check(message.frame_buffer != nullptr);
            // The copy must be finished before api_lock_unlock below, which lets the drawing
            // thread reuse its buffer.
            std::memcpy(display->last_frame, message.frame_buffer, sizeof(display->last_frame));
            if(display->enabled && !display->send_in_progress)
                send_last_frame(display);
            else
                display->need_update = true;
            break;
        case FrontDisplayMessageTypeBrightness:
            __atomic_store_n(&display->brightness_override,
                             static_cast<int32_t>(message.brightness), __ATOMIC_RELAXED);
            save_brightness(display);
            // While the display is off this has no lasting effect, as front_display_driver_init
            // builds the table again from the same values.
            front_display_driver_set_brightness(effective_brightness(display));
            display->need_update = true;
            break;
        case FrontDisplayMessageTypeLightSensor:
            // Stored even under a fixed brightness, so that a later change to automatic starts
            // from the current level.
            display->sensor_level = message.light_level;
            front_display_driver_set_brightness(effective_brightness(display));
            display->need_update = true;
            break;
        default:
            // DrawEnd, On and Off came as bits, handled above.
            break;
    }

    api_lock_unlock(message.api_lock);

    // Also catches what arrived during a transfer: after two draws in that time, the DrawEnd
    // message leads to one send, with the second frame.
    if(display->enabled && !display->send_in_progress && display->need_update)
        send_last_frame(display);
}

uint8_t front_display_light_sensor_level_to_brightness(uint32_t light_level) {
    const uint32_t l =
        light_level > FRONT_DISPLAY_LIGHT_LEVEL_MAX ? FRONT_DISPLAY_LIGHT_LEVEL_MAX : light_level;
    // Level 0 gives 25, level 5 gives 18 + 25 = 43 and level 10 gives 75 + 25 = 100. Limiting the
    // level first also keeps the product from overflowing.
    uint32_t brightness = l * l * 75U / 100U + 25U;
    if(brightness > static_cast<uint32_t>(brightness_max))
        brightness = brightness_max;
    return static_cast<uint8_t>(brightness);
}

uint8_t front_display_get_brightness(int32_t brightness_override, uint32_t sensor_level) {
    if(brightness_override != brightness_auto)
        return static_cast<uint8_t>(brightness_override);
    return front_display_light_sensor_level_to_brightness(sensor_level);
}

FrontDisplaySrv* front_display_alloc(void) {
    FrontDisplaySrv* display = mivo_new<FrontDisplaySrv>();
    std::memset(display, 0, sizeof(*display));
    display->brightness_override = brightness_setting_load(FRONT_DISPLAY_SETTINGS_PATH, TAG);
    display->sensor_level = 0;

    display->event_loop = mivo_event_loop_alloc();
    // The queue must exist before the pin callback is attached and the display started, since both
    // interrupts post to it.
    display->message_queue =
        mivo_message_queue_alloc(FRONT_DISPLAY_MESSAGE_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    mivo_event_loop_subscribe_message_queue(display->event_loop, display->message_queue,
                                            MivoEventLoopEventIn,
                                            front_display_message_queue_callback, display);

    display->power = mivo::record_open(records::power);

    mivo_hal_display_power_pin_init();
    mivo_hal_display_power_enable();
    mivo_hal_display_power_pin_attach_callback(front_display_power_irq_callback, display);
    mivo_delay_ms(FRONT_DISPLAY_POWER_RESET_MS);

    // Otherwise enabled stays false and the display waits for an On event from the power pin.
    if(power_is_battery_ready(display->power))
        front_display_start(display);

    display->light_sensor_pubsub = mivo::record_open(records::light_sensor_events);
    display->light_sensor_subscription = mivo_pubsub_subscribe(
        display->light_sensor_pubsub, front_display_light_sensor_event, display);

    // Comes last, so that whoever opens the record gets a fully built service.
    mivo_record_create(RECORD_FRONT_DISPLAY, display);
    return display;
}

void front_display_free(FrontDisplaySrv* display) {
    mivo_check(display != nullptr);
    mivo_check(mivo_record_destroy(RECORD_FRONT_DISPLAY));
    // The light sensor, the power pin and the running display can all post to the queue, so each
    // is shut off before the queue is freed.
    mivo_pubsub_unsubscribe(display->light_sensor_pubsub, display->light_sensor_subscription);
    mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    mivo_hal_gpio_remove_int_callback(&gpio_front_display_power_en);
    if(display->enabled)
        front_display_stop(display);
    mivo_record_close(RECORD_POWER);
    mivo_event_loop_unsubscribe(display->event_loop, display->message_queue);
    mivo_message_queue_free(display->message_queue);
    mivo_event_loop_free(display->event_loop);
    mivo_delete(display);
}

int32_t front_display_srv(void* context) {
    (void)context;
    FrontDisplaySrv* display = front_display_alloc();
    MIVO_LOG_I(TAG, "Front Display Service started");
    mivo_event_loop_run(display->event_loop);
    // Nothing stops this loop; the thread wrapper halts if it ever returns.
    return 0;
}

} // extern "C"
