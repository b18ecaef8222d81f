/*
 * Shows a title screen on both displays of a settings frame and turns its keys into events.
 * Entering registers the key callback and builds both cards under the GUI lock, then starts a
 * timer on the frame's event loop. Keys arrive on the GUI thread and go to the frame's event
 * queue, while the timer runs waves on the front card. Exiting drops the timer, callback and cards
 * but leaves the nav bar hidden. The exit animation needs the front card, so it belongs between
 * enter and exit.
 */
#include "settings_title.h"

#include "core/check.h"
#include "core/log.h"

namespace {

constexpr uint32_t kFirstWaveMs = 1000;
constexpr uint32_t kWaveMs = 5000;

SettingsTitle* settings_title_checked(void* context) {
    mivo_check(context != nullptr);
    return static_cast<SettingsTitle*>(context);
}

// GUI thread, under the GUI lock.
bool settings_title_input(const InputEvent* event, void* context) {
    mivo_check(event != nullptr);
    SettingsTitle* title = settings_title_checked(context);
    if(event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart))
        return false;
    // Offered without waiting, because this thread holds the GUI lock the application may be
    // waiting for. The key returns true even when a full queue drops the event.
    settings_frame_offer_event(title->frame, title->config->ok_event);
    return true;
}

void settings_title_timer(void* context) {
    SettingsTitle* title = settings_title_checked(context);
    {
        // The lock covers only the drawing and is released before the timer is touched.
        GuiLock lock(title->frame->gui);
        anim_title_card_run_background_anim(title->front_card);
    }
    if(title->is_timer_initial_run)
        mivo_event_loop_timer_start(title->timer, kWaveMs);
}

void settings_title_run_icon(SettingsTitle* title, SettingsTitleAnim anim) {
    const SettingsTitleAnimRange& range = settings_title_anim_ranges[anim];
    anim_title_card_run_icon_anim(title->front_card, range.icon_start, range.icon_stop);
}

} // namespace

extern "C" {

// Enter ends at 59 and None stays there, so a repeated enter shows the icon where the animation
// left it. Exit carries on from 60.
const SettingsTitleAnimRange settings_title_anim_ranges[SettingsTitleAnimCount] = {
    [SettingsTitleAnimNone] = {59, 59},
    [SettingsTitleAnimEnter] = {0, 59},
    [SettingsTitleAnimExit] = {60, 67},
};

void settings_title_enter(SettingsTitle* title, const SettingsTitleConfig* config,
                          SettingsFrame* frame) {
    mivo_check(title != nullptr && config != nullptr && frame != nullptr);
    title->config = config;
    title->frame = frame;
    {
        GuiLock lock(frame->gui);
        gui_layer_add_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain),
                                     settings_title_input, title);
        title->front_card = anim_title_card_alloc(frame->front_scene_window);
        anim_title_card_set_title(title->front_card, config->title);
        anim_title_card_set_icon(title->front_card, config->front_icon);
        // The flag must be false before the very first enter, or the Enter range is never played.
        if(title->is_not_first_enter) {
            settings_title_run_icon(title, SettingsTitleAnimNone);
        } else {
            settings_title_run_icon(title, SettingsTitleAnimEnter);
            title->is_not_first_enter = true;
        }
        title->back_card = title_card_alloc(frame->back_scene_window);
        title_card_set_title(title->back_card, config->title);
        title_card_set_icon(title->back_card, config->back_icon);
        settings_frame_show_nav_bar(frame, false);
        // Under the lock: a key seen after this line finds the title's callback.
        MIVO_LOG_I(frame->config->tag, "Title shown");
    }
    title->is_timer_initial_run = true;
    title->timer = mivo_event_loop_timer_alloc(frame->event_loop, settings_title_timer,
                                               MivoEventLoopTimerTypePeriodic, title);
    mivo_event_loop_timer_start(title->timer, kFirstWaveMs);
}

void settings_title_exit(SettingsTitle* title) {
    mivo_check(title != nullptr && title->frame != nullptr);
    // The timer goes before the cards, since its callback uses front_card.
    mivo_event_loop_timer_free(title->timer);
    title->timer = nullptr;
    GuiLock lock(title->frame->gui);
    gui_layer_remove_input_callback(gui_get_layer(title->frame->gui, GuiLayerIdMain),
                                    settings_title_input);
    anim_title_card_free(title->front_card);
    title_card_free(title->back_card);
    // With null here, settings_title_play_exit halts after an exit instead of using a freed card.
    title->front_card = nullptr;
    title->back_card = nullptr;
}

void settings_title_play_exit(SettingsTitle* title) {
    mivo_check(title != nullptr && title->front_card != nullptr);
    GuiLock lock(title->frame->gui);
    settings_title_run_icon(title, SettingsTitleAnimExit);
}

} // extern "C"
