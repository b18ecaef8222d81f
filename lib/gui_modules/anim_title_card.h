/**
 * @file anim_title_card.h
 * Animated title card: an animated icon and a title in a row, with a
 * one-shot background animation that bounces them.
 */
#pragma once

#include "anim_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_TITLE_CARD_BACKGROUND_PATH "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

typedef struct {
    Widget base;
    AnimImage* background_anim_image;
    AnimImage* icon_anim_image;
    lv_obj_t* title_label;
    uint32_t background_anim_frame_idx;
} AnimTitleCard;

extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_lvgl_class;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
/** Sets the icon's ".anim" source and stops it on its first frame. */
void anim_title_card_set_icon(AnimTitleCard* card, const char* path);
/** The text is copied. */
void anim_title_card_set_title(AnimTitleCard* card, const char* title);
/** Plays the icon's frames start to stop once. */
void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop);
void anim_title_card_run_background_anim(AnimTitleCard* card);

#ifdef __cplusplus
}
#endif
