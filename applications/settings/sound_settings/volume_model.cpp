/*
 * Converts between the audio service's fraction and the level that the slider and the menu text
 * use; every read goes through the same rounding, while writes only scale.
 */
#include "volume_model.h"

#include "core/check.h"
#include "core/memmgr.h"
#include "core/record.h"

extern "C" {

uint8_t volume_level_from_fraction(float volume) {
    // A value set elsewhere may lie outside 0..1; the level must not.
    if(!(volume > 0.0f))
        volume = 0.0f;
    if(volume > 1.0f)
        volume = 1.0f;
    // The fraction is first cut to a whole percent: 0.42 gives 42, then 46 / 5 * 5 = 45. A stored
    // 35 that comes back a hair low is cut to 34 and still returns as 35.
    auto t = static_cast<uint32_t>(volume * 100.0f);
    return static_cast<uint8_t>((t + 4) / 5 * 5);
}

VolumeModel* volume_model_alloc(void) {
    auto* model = static_cast<VolumeModel*>(memmgr_calloc(1, sizeof(VolumeModel)));
    mivo_check(model != nullptr);
    model->audio = mivo::record_open(records::audio);
    return model;
}

void volume_model_free(VolumeModel* model) {
    mivo_check(model != nullptr);
    mivo_record_close(RECORD_AUDIO);
    memmgr_free(model);
}

void volume_model_set(VolumeModel* model, uint8_t level) {
    mivo_check(model != nullptr && level <= 100);
    audio_set_volume(model->audio, static_cast<float>(level) * 0.01f);
}

uint8_t volume_model_get(VolumeModel* model) {
    mivo_check(model != nullptr);
    return volume_level_from_fraction(audio_get_volume(model->audio));
}

void volume_model_format(VolumeModel* model, MivoString* text) {
    mivo_check(text != nullptr);
    mivo_string_printf(text, "%hhu%%", volume_model_get(model));
}

} // extern "C"
