/**
 * @file back_display.cpp
 * The back display's public calls: frames packed in the caller's thread,
 * brightness and sleep requests handed to the service's loop.
 */
#include "back_display_i.h"

#include "core/check.h"
#include "core/log.h"
#include "toolbox/brightness_setting.h"

#include <cstddef>

#define TAG "BackDisplaySrv"

namespace {

// Keeps the upper four bits of each grey byte; the left pixel goes to the
// low nibble.
void back_display_convert(uint8_t* out, const uint8_t* in) {
    for(size_t i = 0; i < BACK_DISPLAY_FRAME_SIZE; i++)
        out[i] = static_cast<uint8_t>((in[2 * i + 1] & 0xF0U) | (in[2 * i] >> 4));
}

} // namespace

extern "C" {

void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {
    mivo_check(display != nullptr);
    mivo_check(frame != nullptr);
    {
        BackDisplayHold hold(display->buffers_mutex);
        back_display_convert(display->draw_buffer, frame);
        display->drawn = true;
    }
    mivo_event_loop_set_custom_event(display->event_loop, BackDisplayEventDraw);
}

void back_display_set_brightness(BackDisplaySrv* display, uint8_t brightness) {
    mivo_check(display != nullptr);
    if(!brightness_setting_is_valid(brightness)) {
        MIVO_LOG_E(TAG, "Brightness %u refused", static_cast<unsigned>(brightness));
        return;
    }
    {
        BackDisplayHold hold(display->property_mutex);
        // Read without the lock by back_display_get_brightness.
        __atomic_store_n(&display->brightness_override, static_cast<int32_t>(brightness),
                         __ATOMIC_RELAXED);
    }
    mivo_event_loop_set_custom_event(display->event_loop,
                                     BackDisplayEventLightLevelUpdate | BackDisplayEventSaveConfig);
}

uint8_t back_display_get_brightness(BackDisplaySrv* display) {
    mivo_check(display != nullptr);
    // One aligned word, only ever holding a valid setting.
    return static_cast<uint8_t>(__atomic_load_n(&display->brightness_override, __ATOMIC_RELAXED));
}

void back_display_sleep_mode(BackDisplaySrv* display, bool sleep) {
    mivo_check(display != nullptr);
    {
        BackDisplayHold hold(display->property_mutex);
        if(sleep) {
            display->sleep_holders++;
        } else if(display->sleep_holders == 0) {
            // Counting below zero would keep the panel dark for good.
            MIVO_LOG_E(TAG, "Sleep released without a holder");
            return;
        } else {
            display->sleep_holders--;
        }
    }
    mivo_event_loop_set_custom_event(display->event_loop, BackDisplayEventUpdateSleep);
}

uint32_t back_display_get_width(BackDisplaySrv* display) {
    (void)display;
    return BACK_DISPLAY_WIDTH;
}

uint32_t back_display_get_height(BackDisplaySrv* display) {
    (void)display;
    return BACK_DISPLAY_HEIGHT;
}

} // extern "C"
