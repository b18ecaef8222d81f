/*
 * Maps one user level from 0 to 100 onto three devices, each with its own lowest value, and turns
 * the back display's value into a level again. Setting writes all three devices, while reading the
 * mode or the level asks only the back display, so that display decides what is reported. The
 * model object keeps no level of its own, just three record handles held from alloc to free.
 */
#include "brightness_model.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/record.h"

namespace {

constexpr uint32_t kMax = 100;

BrightnessModel* brightness_model_checked(BrightnessModel* model) {
    mivo_check(model != nullptr);
    return model;
}

} // namespace

extern "C" {

uint8_t brightness_to_model(uint8_t level, uint8_t min) {
    mivo_check(level <= kMax && min < kMax);
    // Level 0 gives min and level 100 gives 100. The division rounds down: level 50 with min 25
    // gives 25 + 3750 / 100 = 62.
    return static_cast<uint8_t>(min + uint32_t{level} * (kMax - min) / kMax);
}

uint8_t brightness_from_model(uint8_t value, uint8_t min) {
    // Keeps the divisor below above zero.
    mivo_check(min < kMax);
    uint32_t v = value < min ? min : value;
    // BRIGHTNESS_AUTO (255) is cut to 100 here too, so brightness_model_get returns 100 in
    // automatic mode.
    if(v > kMax)
        v = kMax;
    uint32_t x = (v - min) * kMax / (kMax - min);
    // Rounding up makes good what both divisions cut off: 62 with min 25 gives 3700 / 75 = 49,
    // then 53 / 5 * 5 = 50.
    return static_cast<uint8_t>((x + 4) / 5 * 5);
}

BrightnessModel* brightness_model_alloc(void) {
    auto* model = static_cast<BrightnessModel*>(memmgr_calloc(1, sizeof(BrightnessModel)));
    mivo_check(model != nullptr);
    model->front = mivo::record_open(records::front_display);
    model->back = mivo::record_open(records::back_display);
    model->lights = mivo::record_open(records::status_lights);
    return model;
}

void brightness_model_free(BrightnessModel* model) {
    brightness_model_checked(model);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    mivo_record_close(RECORD_BACK_DISPLAY);
    mivo_record_close(RECORD_STATUS_LIGHTS);
    memmgr_free(model);
}

BrightnessMode brightness_model_get_mode(BrightnessModel* model) {
    brightness_model_checked(model);
    return back_display_get_brightness(model->back) == BRIGHTNESS_AUTO ? BrightnessModeAuto
                                                                       : BrightnessModeManual;
}

void brightness_model_set_auto_mode(BrightnessModel* model) {
    brightness_model_checked(model);
    back_display_set_brightness(model->back, BRIGHTNESS_AUTO);
    front_display_set_brightness(model->front, BRIGHTNESS_AUTO);
    status_lights_set_brightness(model->lights, BRIGHTNESS_AUTO);
}

void brightness_model_set(BrightnessModel* model, uint8_t level) {
    brightness_model_checked(model);
    mivo_check(level <= kMax);
    back_display_set_brightness(model->back, brightness_to_model(level, BRIGHTNESS_BACK_MIN));
    front_display_set_brightness(model->front, brightness_to_model(level, BRIGHTNESS_FRONT_MIN));
    status_lights_set_brightness(model->lights, brightness_to_model(level, BRIGHTNESS_LIGHTS_MIN));
}

uint8_t brightness_model_get(BrightnessModel* model) {
    brightness_model_checked(model);
    return brightness_from_model(back_display_get_brightness(model->back), BRIGHTNESS_BACK_MIN);
}

void brightness_model_format(BrightnessModel* model, MivoString* text) {
    mivo_check(text != nullptr);
    if(brightness_model_get_mode(model) == BrightnessModeAuto)
        mivo_string_set_str(text, "Auto");
    else
        mivo_string_printf(text, "%hhu%%", brightness_model_get(model));
}

} // extern "C"
