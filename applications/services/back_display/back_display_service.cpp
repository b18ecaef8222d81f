/**
 * @file back_display_service.cpp
 * The "BackDisplaySrv" thread: double-buffered 4-bit frames sent on the
 * panel's frame signal, contrast from the brightness or the light level,
 * sleep holders, and the brightness kept in the settings file.
 */
#include "back_display_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "core/thread.h"
#include "light_sensor/light_sensor.h"
#include "mivo_hal_gpio.h"
#include "drivers/ssd1320.h"
#include "toolbox/brightness_setting.h"

#include <cmath>
#include <utility>

#define TAG "BackDisplaySrv"

// The driver gets send_buffer without a length, so both sides must agree on 160 * 80 / 2 = 6400
// bytes.
static_assert(BACK_DISPLAY_FRAME_SIZE == SSD1320_FRAME_SIZE, "panel frame size");

namespace {

constexpr int32_t brightness_max = BRIGHTNESS_SETTING_MAX;
constexpr int32_t brightness_auto = BACK_DISPLAY_BRIGHTNESS_AUTO;
static_assert(brightness_auto == BRIGHTNESS_SETTING_AUTO);

// Under property_mutex.
uint8_t back_display_effective_contrast(const BackDisplaySrv* display) {
    // The light sensor handler keeps sensor_contrast current even while a fixed brightness is set,
    // so a switch to automatic takes effect without waiting for the next light event.
    if(display->brightness_override == brightness_auto)
        return display->sensor_contrast;
    return back_display_brightness_to_contrast(display->brightness_override);
}

// The caller holds property_mutex, because both the override and the sensor contrast are read
// here.
void back_display_update_brightness(BackDisplaySrv* display) {
    ssd1320_set_contrast(back_display_effective_contrast(display));
}

// One call may carry several bits. Draw is handled before Tearing, so a frame that arrives
// together with the panel's signal still goes out on that signal.
void back_display_event_callback(uint32_t events, void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);

    if(events & BackDisplayEventDraw) {
        BackDisplayHold hold(display->buffers_mutex);
        if(display->drawn) {
            // A frame swapped in earlier but not yet sent is simply replaced, so the panel gets
            // the newest one. The buffer handed back holds old pixels, which the next conversion
            // overwrites completely.
            std::swap(display->send_buffer, display->draw_buffer);
            display->drawn = false;
            display->dirty = true;
        }
    }

    // send_buffer is only swapped by this thread, so it is sent unlocked
    // while the GUI converts into the other half.
    if((events & BackDisplayEventTearing) && display->dirty) {
        ssd1320_draw(display->send_buffer);
        // Frame signals keep coming without new drawings; clearing this makes them send nothing
        // until the next swap.
        display->dirty = false;
    }

    if(events & (BackDisplayEventLightLevelUpdate | BackDisplayEventUpdateSleep |
                 BackDisplayEventSaveConfig)) {
        int32_t brightness = 0;
        {
            BackDisplayHold hold(display->property_mutex);
            if(events & BackDisplayEventLightLevelUpdate)
                back_display_update_brightness(display);
            if(events & BackDisplayEventUpdateSleep)
                ssd1320_sleep_mode(display->sleep_holders != 0);
            // Copied under the lock for the save below. If several changes were merged into one
            // event, only the latest value is written.
            brightness = display->brightness_override;
        }
        // The file is written unlocked: a slow card must not hold up the
        // light sensor thread or a caller changing the brightness.
        if(events & BackDisplayEventSaveConfig)
            brightness_setting_save(BACK_DISPLAY_SETTINGS_PATH, static_cast<uint8_t>(brightness),
                                    TAG);
    }
}

// Runs on the publisher's side, so it only stores the new contrast and wakes the loop; the panel
// itself is driven from the service thread.
void back_display_light_sensor_event(void* message, void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    if(event->type != LightSensorEventTypeLightLevelChanged)
        return;
    {
        BackDisplayHold hold(display->property_mutex);
        display->sensor_contrast = back_display_sensor_level_to_contrast(event->light_level);
    }
    mivo_event_loop_set_custom_event(display->event_loop, BackDisplayEventLightLevelUpdate);
}

// Interrupt context.
void back_display_tearing_callback(void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    // An interrupt cannot wait for a mutex, so it touches no buffer and only sets the event bit.
    mivo_event_loop_set_custom_event(display->event_loop, BackDisplayEventTearing);
}

} // namespace

extern "C" {

uint8_t back_display_brightness_to_contrast(int32_t brightness) {
    // The contrast constant is unsigned, which makes the product below unsigned too; a negative
    // brightness would wrap to a huge value if it were not raised to 0 first.
    if(brightness < 0)
        brightness = 0;
    if(brightness > brightness_max)
        brightness = brightness_max;
    // Integer division rounds down: 0 gives 1, 50 gives 5850 / 100 + 1 = 59, and 100 gives 118.
    // The added 1 keeps the contrast above zero at the lowest setting.
    return static_cast<uint8_t>(brightness * (BACK_DISPLAY_CONTRAST_MAX - 1) / brightness_max + 1);
}

uint8_t back_display_sensor_level_to_contrast(uint8_t light_level) {
    if(light_level > BACK_DISPLAY_LIGHT_LEVEL_MAX)
        light_level = BACK_DISPLAY_LIGHT_LEVEL_MAX;
    // The contrast grows by about a third per level, and the cast below drops the fraction: level
    // 0 gives 7, level 5 about 29.1 and so 29, level 10 about 118.5 and so 118.
    const float value = std::pow(1.3242648f, static_cast<float>(light_level)) * 7.1433773f;
    uint32_t contrast = static_cast<uint32_t>(value);
    if(contrast == 0)
        contrast = 1;
    if(contrast > BACK_DISPLAY_CONTRAST_MAX)
        contrast = BACK_DISPLAY_CONTRAST_MAX;
    return static_cast<uint8_t>(contrast);
}

BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* display = mivo_new<BackDisplaySrv>();
    display->event_loop = mivo_event_loop_alloc();
    display->buffers_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    display->send_buffer = display->data[0];
    display->draw_buffer = display->data[1];
    display->drawn = false;
    display->dirty = false;
    display->property_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    display->brightness_override = brightness_setting_load(BACK_DISPLAY_SETTINGS_PATH, TAG);
    // Level 0 stands in until the sensor first reports, so automatic brightness starts at contrast
    // 7.
    display->sensor_contrast = back_display_sensor_level_to_contrast(0);
    display->sleep_holders = 0;
    display->light_sensor_events = mivo::record_open(records::light_sensor_events);
    // From here the sensor's handler may run, so the event loop, property_mutex and the starting
    // contrast have to be in place already.
    display->light_sensor_subscription = mivo_pubsub_subscribe(
        display->light_sensor_events, back_display_light_sensor_event, display);
    mivo_event_loop_set_custom_event_callback(display->event_loop, back_display_event_callback,
                                              display);
    ssd1320_init();
    {
        // The subscription is already active, so sensor_contrast can change in another thread
        // during this read.
        BackDisplayHold hold(display->property_mutex);
        back_display_update_brightness(display);
    }
    mivo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_add_int_callback(&gpio_back_display_fr, back_display_tearing_callback, display);
    // This raises the calling thread, which is why the service must be built in the thread that
    // later runs the loop.
    mivo_thread_set_current_priority(MivoThreadPriorityHigh);
    // Created last, so whoever opens the record finds the buffers, mutexes and panel ready.
    mivo_record_create(RECORD_BACK_DISPLAY, display);
    return display;
}

void back_display_free(BackDisplaySrv* display) {
    mivo_check(display != nullptr);
    // Goes first, so no client can still call in while the parts below are taken down; a failure
    // halts.
    mivo_check(mivo_record_destroy(RECORD_BACK_DISPLAY));
    // The interrupt and the light subscription both set bits on the event loop, and the sensor
    // handler also takes property_mutex. Both sources must be detached before those objects are
    // freed.
    mivo_hal_gpio_remove_int_callback(&gpio_back_display_fr);
    mivo_hal_gpio_init(&gpio_back_display_fr, GpioModeAnalog, GpioPullNo, GpioSpeedLow);
    mivo_pubsub_unsubscribe(display->light_sensor_events, display->light_sensor_subscription);
    mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    mivo_mutex_free(display->property_mutex);
    mivo_mutex_free(display->buffers_mutex);
    mivo_event_loop_free(display->event_loop);
    mivo_delete(display);
}

int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* display = back_display_alloc();
    mivo_event_loop_run(display->event_loop);
    // Nothing stops this loop; the thread wrapper halts if it ever returns.
    return 0;
}

} // extern "C"
