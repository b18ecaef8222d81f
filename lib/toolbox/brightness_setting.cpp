/*
 * Keeps one brightness value in a JSON settings file through the json_config helpers. The range is
 * enforced on load; saving writes the value as given.
 */
#include "toolbox/brightness_setting.h"

#include "core/log.h"
#include "toolbox/json_config.h"

#include <cinttypes>

extern "C" {

bool brightness_setting_is_valid(int32_t brightness) {
    return (brightness >= 0 && brightness <= static_cast<int32_t>(BRIGHTNESS_SETTING_MAX)) ||
           brightness == static_cast<int32_t>(BRIGHTNESS_SETTING_AUTO);
}

uint8_t brightness_setting_load(const char* path, const char* tag) {
    const int32_t fallback = BRIGHTNESS_SETTING_AUTO;
    // Starts as automatic, so a read that leaves it untouched still gives a valid setting.
    int32_t stored = fallback;
    json_config_read_single_int(path, BRIGHTNESS_SETTING_KEY, &stored, &fallback);
    // The file can be edited by hand: a bad value must neither stop the
    // start nor reach a driver.
    if(!brightness_setting_is_valid(stored)) {
        MIVO_LOG_W(tag, "Stored brightness %" PRId32 " out of range, using automatic", stored);
        return BRIGHTNESS_SETTING_AUTO;
    }
    // Narrowing loses nothing here, as the check leaves only 0..100 or 255; unchecked, a stored
    // 300 would become 44.
    return static_cast<uint8_t>(stored);
}

bool brightness_setting_save(const char* path, uint8_t brightness, const char* tag) {
    if(json_config_write_single_int(path, BRIGHTNESS_SETTING_KEY, brightness) !=
       JsonConfigStatusOk) {
        MIVO_LOG_E(tag, "Failed to save brightness");
        return false;
    }
    return true;
}

} // extern "C"
