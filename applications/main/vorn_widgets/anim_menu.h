/**
 * @file anim_menu.h
 * A two-item menu drawn by one animation: each item has an idle loop and a
 * transition to the other item, one after the other in the file.
 */
#pragma once

#include "gui_modules/anim_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*AnimMenuCallback)(uint32_t index, void* context);

typedef struct {
    AnimImage base;
    AnimMenuCallback callback;
    void* context;
    uint32_t idle_frames;
    uint32_t transition_frames;
    uint32_t current_idx;
    bool is_loaded;
} AnimMenu;

extern const lv_obj_class_t anim_menu_lvgl_class;

AnimMenu* anim_menu_alloc(Widget* parent);
/**
 * Loads the menu animation with idle and transition frames per item (zero
 * halts) and plays item 0's idle loop; false when the file did not load.
 */
bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames,
                          uint32_t transition_frames);
/** Called with the current index on a Short Ok or Start. */
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);

#ifdef __cplusplus
}
#endif
