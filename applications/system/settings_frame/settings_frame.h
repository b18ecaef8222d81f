/**
 * @file settings_frame.h
 * The frame a settings application runs in: event loop, input and event
 * queues, scene manager, the records every one of them opens, a plain
 * window on the front display and a nav bar above a window on the back one.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "back_display/back_display.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "desktop/desktop.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/nav_bar.h"
#include "gui_modules/scene_manager.h"
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Takes each value of the event queue in place of the scene manager. */
typedef void (*SettingsFrameEventHandler)(uint32_t event, void* context);

typedef struct {
    const char* tag;   /**< log tag of the application */
    const char* appid; /**< handed to the settings menu on the way back; null for none */
    uint32_t input_queue_depth;
    uint32_t event_queue_depth;
    const Scene* const* scenes;
    uint32_t scene_count;
    const char* nav_image;    /**< header image of the back nav bar */
    const char* nav_text;     /**< header text, or null */
    const char* nav_location; /**< one location, or null */
    int32_t nav_height;
    int32_t nav_padding;                     /**< inner spacing left and right */
    int32_t back_spacing;                    /**< spacing of the back column; 0 leaves it unset */
    uint32_t about_to_exit_event;            /**< posted on the about-to-exit signal */
    SettingsFrameEventHandler event_handler; /**< null: every value goes to the scenes */
} SettingsFrameConfig;

typedef struct {
    const SettingsFrameConfig* config;
    void* context; /**< the application, handed to the scenes */
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    MivoMessageQueue* event_queue;
    SceneManager* scene_manager;
    Desktop* desktop;
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
} SettingsFrame;

/** Builds everything; context is the scenes' context. Enters no scene. */
void settings_frame_alloc(SettingsFrame* frame, const SettingsFrameConfig* config, void* context);
/** Frees the scene manager first (its current scene is left) unless the
 *  application has already done so, then the rest. */
void settings_frame_free(SettingsFrame* frame);
/** Installs the signal callback on this thread, logs "Taking input" under
 *  the application's tag, runs the loop until the exit signal and removes
 *  the callback again. */
void settings_frame_run(SettingsFrame* frame);

/**
 * Queues a copy of event without waiting: callers on the GUI thread hold the
 * GUI lock, which the application thread may be waiting for, so a full
 * queue drops this newest key and logs it under tag.
 */
bool settings_frame_offer_input(MivoMessageQueue* queue, const InputEvent* event, const char* tag);
/** Posts a custom event without waiting (GUI thread); a full queue drops it with a log line. */
bool settings_frame_offer_event(SettingsFrame* frame, uint32_t event);
/** Posts a custom event from a worker thread, waiting up to 1 s for room;
 *  then drops it with a log line. */
void settings_frame_post_event(SettingsFrame* frame, uint32_t event);

/** Asks the desktop to bring the settings menu back with this application's row selected. */
void settings_frame_return_to_menu(SettingsFrame* frame);
/** Shows or hides the back nav bar. Under the GUI lock. */
void settings_frame_show_nav_bar(SettingsFrame* frame, bool show);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/** The frame of the settings menu and of the pages it opens: the settings
 *  header image with "SETTINGS" over the page's location, queues of 8. */
constexpr SettingsFrameConfig
settings_frame_page_config(const char* tag, const char* appid, const Scene* const* scenes,
                           uint32_t scene_count, const char* nav_location,
                           uint32_t about_to_exit_event = 0,
                           SettingsFrameEventHandler event_handler = nullptr) {
    return {
        .tag = tag,
        .appid = appid,
        .input_queue_depth = 8,
        .event_queue_depth = 8,
        .scenes = scenes,
        .scene_count = scene_count,
        .nav_image = "/ext/apps_assets/settings/images/settings_back_7x7.bin",
        .nav_text = "SETTINGS",
        .nav_location = nav_location,
        .nav_height = 16,
        .nav_padding = 2,
        .back_spacing = 0,
        .about_to_exit_event = about_to_exit_event,
        .event_handler = event_handler,
    };
}
#endif
