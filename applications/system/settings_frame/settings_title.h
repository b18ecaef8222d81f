/**
 * @file settings_title.h
 * The title screen of the settings and applications menus: an animated
 * title card on the front, a title card on the back, a wave across the
 * front card 1 s after entering and every 5 s after that.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "gui_modules/anim_title_card.h"
#include "gui_modules/title_card.h"
#include "settings_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SettingsTitleAnimNone = 0,
    SettingsTitleAnimEnter = 1,
    SettingsTitleAnimExit = 2,
    SettingsTitleAnimCount = 3,
} SettingsTitleAnim;

typedef struct {
    uint32_t icon_start;
    uint32_t icon_stop;
} SettingsTitleAnimRange;

extern const SettingsTitleAnimRange settings_title_anim_ranges[SettingsTitleAnimCount];

typedef struct {
    const char* title;
    const char* front_icon; /**< .anim path */
    const char* back_icon;  /**< image path */
    uint32_t ok_event;      /**< posted on a Short Ok or Start */
} SettingsTitleConfig;

typedef struct {
    const SettingsTitleConfig* config;
    SettingsFrame* frame;
    AnimTitleCard* front_card;
    TitleCard* back_card;
    MivoEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
} SettingsTitle;

/** Application thread. is_not_first_enter survives from one enter to the next. */
void settings_title_enter(SettingsTitle* title, const SettingsTitleConfig* config,
                          SettingsFrame* frame);
void settings_title_exit(SettingsTitle* title);
/** Plays the icon's exit range (the desktop is about to move away). */
void settings_title_play_exit(SettingsTitle* title);

#ifdef __cplusplus
}
#endif
