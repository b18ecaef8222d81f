/*
 * Shows the stored volume on two sliders and turns a move of the front one into a new audio volume
 * and a short sound. The slider callback runs under the GUI lock, so it only stores the value in
 * an atomic and offers an event; the scene's event handler then reads the atomic and calls the
 * model and the audio service. The scene data is reachable through app->scene between enter and
 * exit. One page configuration serves both the settings menu entry and the running application.
 */
#include "sound_settings.h"

#include <atomic>

#include "audio/audio.h"
#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "settings_frame/settings_page.h"
#include "slider_view.h"
#include "volume_model.h"

#define TAG "SoundSettings"

namespace {

enum : uint32_t {
    SceneEventVolumeChanged = 1,
    SceneEventBackPressed = 2,
};

constexpr const char* kVolumeChangeSound =
    "/ext/apps_assets/sound_settings/sounds/volume_change.snd";

struct SettingsSceneSound {
    SliderView* front_slider;
    SliderView* back_slider;
    // Carries the level from the GUI callback to the event handler, since the event itself holds
    // only a number. With two quick steps, 50 to 55 to 60, both events may read 60: a middle level
    // can be passed over, but the last one is kept.
    std::atomic<uint8_t> volume;
};

struct SoundSettings {
    SettingsFrame frame;
    // Opened by sound_open for the step sound; the model opens and closes the same record for
    // itself.
    Audio* audio;
    VolumeModel* model;
    // Set while the scene is entered, for the callbacks on the GUI thread.
    SettingsSceneSound* scene;
};

constexpr auto sound_app = settings_page_app<SoundSettings>;

SettingsSceneSound* sound_scene(SoundSettings* app) {
    return settings_page_scene<SettingsSceneSound>(&app->frame);
}

// GUI thread, under the GUI lock.
void sound_slider_changed(int32_t value, void* context) {
    SoundSettings* app = sound_app(context);
    // Enter fills in app->scene before it sets this callback, and exit frees the sliders before
    // clearing it, so null means a call outside the scene.
    mivo_check(app->scene != nullptr);
    // The store comes before the event, so a handler that runs at once reads this value and not
    // the one before. The slider's range of 0 to 100 keeps the cast within a byte.
    app->scene->volume.store(static_cast<uint8_t>(value), std::memory_order_release);
    settings_frame_offer_event(&app->frame, SceneEventVolumeChanged);
}

// GUI thread, under the GUI lock: OK and Start leave as Back does.
bool sound_scene_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr);
    SoundSettings* app = sound_app(context);
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart))
        return false;
    settings_frame_offer_event(&app->frame, SceneEventBackPressed);
    return true;
}

SliderView* sound_build_slider(Widget* parent, uint8_t level, const char* on_image,
                               const char* off_image) {
    SliderView* slider = slider_view_alloc(parent);
    // Range before value: the value is clamped into whatever range is set at that moment.
    slider_view_set_range(slider, 0, 100);
    slider_view_set_step(slider, 5);
    slider_view_set_value(slider, level);
    slider_view_set_suffix(slider, "%");
    // The first added image whose level is reached wins, so level 1 must come before level 0. A
    // value of 45 takes the "on" image, while 0 misses level 1 and falls to "off"; in the other
    // order "off" would always show.
    slider_view_add_level_image(slider, 1, on_image);
    slider_view_add_level_image(slider, 0, off_image);
    return slider;
}

void sound_scene_main_enter(void* context) {
    SoundSettings* app = sound_app(context);
    SettingsSceneSound* data = sound_scene(app);
    // The model rounds up to a multiple of 5, so a stored 0.42 opens at 45. Nothing is written
    // back until the slider moves.
    uint8_t level = volume_model_get(app->model);
    data->volume.store(level, std::memory_order_release);
    GuiLock lock(app->frame.gui);
    app->scene = data;
    gui_layer_add_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain), sound_scene_input,
                                 app);
    data->front_slider =
        sound_build_slider(app->frame.front_scene_window, level,
                           "/ext/apps_assets/sound_settings/images/speaker_on_front_7x7.bin",
                           "/ext/apps_assets/sound_settings/images/speaker_off_front_7x7.bin");
    slider_view_set_bar_gradient(data->front_slider, 0x104224, 0x16A34A);
    // Set after the initial value, so opening the page can't itself set the volume or play the
    // sound.
    slider_view_set_callback(data->front_slider, sound_slider_changed, app);
    data->back_slider =
        sound_build_slider(app->frame.back_scene_window, level,
                           "/ext/apps_assets/sound_settings/images/speaker_on_back_12x12.bin",
                           "/ext/apps_assets/sound_settings/images/speaker_off_back_12x12.bin");
}

bool sound_scene_main_event(SceneManagerEvent event, void* context) {
    SoundSettings* app = sound_app(context);
    if(!settings_page_take_event(&app->frame, event))
        return false;
    switch(event.event) {
        case SceneEventVolumeChanged: {
            uint8_t level = sound_scene(app)->volume.load(std::memory_order_acquire);
            // The volume is set before the sound is started, so that the step is heard at its new
            // level.
            volume_model_set(app->model, level);
            MIVO_LOG_I(TAG, "Volume %u", static_cast<unsigned>(level));
            audio_play_file(app->audio, kVolumeChangeSound);
        }
            return true;
        case SceneEventBackPressed:
            scene_manager_handle_back_event(app->frame.scene_manager);
            return true;
        default:
            return false;
    }
}

void sound_scene_main_exit(void* context) {
    SoundSettings* app = sound_app(context);
    SettingsSceneSound* data = sound_scene(app);
    // The callbacks run under this lock, so none can be halfway through while the sliders are
    // freed.
    GuiLock lock(app->frame.gui);
    gui_layer_remove_input_callback(gui_get_layer(app->frame.gui, GuiLayerIdMain),
                                    sound_scene_input);
    slider_view_free(data->front_slider);
    slider_view_free(data->back_slider);
    data->front_slider = nullptr;
    data->back_slider = nullptr;
    app->scene = nullptr;
}

const Scene sound_scene_main = {sound_scene_main_enter, sound_scene_main_exit,
                                sound_scene_main_event, sizeof(SettingsSceneSound)};
const Scene* const sound_settings_scenes[] = {&sound_scene_main};

void sound_open(SoundSettings* app) {
    app->audio = mivo::record_open(records::audio);
}

void sound_close(SoundSettings* app) {
    (void)app;
    mivo_record_close(RECORD_AUDIO);
}

// The scene count of 1 is the length of sound_settings_scenes and must grow with it.
const SettingsPageConfig<SoundSettings, VolumeModel> kSoundPage = {
    .frame = settings_frame_page_config(TAG, "sound_settings", sound_settings_scenes, 1, "SOUND"),
    .look = {"Sound", "SOUND", "/ext/apps_assets/sound_settings/images/speaker_front_7x7.bin",
             "/ext/apps_assets/sound_settings/images/speaker_on_back_12x12.bin"},
    .model_alloc = volume_model_alloc,
    .model_free = volume_model_free,
    .model_format = volume_model_format,
    .open = sound_open,
    .close = sound_close,
};

} // namespace

extern "C" {

void sound_settings_describe(SettingsAppDescriptor* descriptor) {
    settings_page_describe(kSoundPage, descriptor);
}

int32_t sound_settings_entry(void* argument) {
    (void)argument;
    return settings_page_run(kSoundPage);
}

} // extern "C"
