/*
 * Drives a two-item menu whose whole picture is one animation. Up and Down change the current
 * index and queue two frame ranges, the way out of the old item and then the new item's idle loop,
 * while Ok and Start hand the index to the callback. The range helpers work from the frame counts
 * stored by a successful load, so before one a move changes the index alone.
 */
#include "anim_menu.h"

#include "vorn_widgets_math.h"

#include "core/check.h"

namespace {

AnimMenu* anim_menu_checked(AnimMenu* menu) {
    mivo_check(menu != nullptr);
    return menu;
}

// Plays from's transition once, then to's idle loop after it.
void anim_menu_move(AnimMenu* menu, uint32_t from, uint32_t to) {
    // Set before the load check, so Ok reports the item moved to even when there is no picture.
    menu->current_idx = to;
    if(!menu->is_loaded)
        return;
    const AnimMenuFrameRange transition =
        anim_menu_transition_range(from, menu->idle_frames, menu->transition_frames);
    const AnimMenuFrameRange idle =
        anim_menu_idle_range(to, menu->idle_frames, menu->transition_frames);
    anim_image_set_range(&menu->base, transition.begin, transition.end, false, false);
    // Must come second: the last argument is true only here, which makes the loop follow the
    // transition instead of replacing it.
    anim_image_set_range(&menu->base, idle.begin, idle.end, true, true);
    anim_image_start(&menu->base);
}

bool anim_menu_input(Widget* widget, const InputEvent* event) {
    // The cast needs the widget at the very start of AnimMenu, so base has to stay the first
    // member.
    auto* menu = reinterpret_cast<AnimMenu*>(widget);
    mivo_check(event != nullptr);
    if(event->type != InputTypeShort)
        return false;
    switch(event->key) {
        case InputKeyUp:
            // Up leads to item 1 and Down to item 0. A press towards the item already chosen is
            // consumed without restarting its loop.
            if(menu->current_idx == 0)
                anim_menu_move(menu, 0, 1);
            return true;
        case InputKeyDown:
            if(menu->current_idx == 1)
                anim_menu_move(menu, 1, 0);
            return true;
        case InputKeyOk:
        case InputKeyStart:
            if(menu->callback)
                menu->callback(menu->current_idx, menu->context);
            return true;
        default:
            return false;
    }
}

void anim_menu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* menu = reinterpret_cast<AnimMenu*>(obj);
    widget_set_input_feed_callback(&menu->base.base, anim_menu_input);
}

} // namespace

extern "C" {

const lv_obj_class_t anim_menu_lvgl_class = {
    .base_class = &anim_image_lvgl_class,
    .constructor_cb = anim_menu_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-anim-menu",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimMenu),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

AnimMenu* anim_menu_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_menu_lvgl_class, &parent->obj);
    // LVGL zeroes the instance when it creates it, so the menu starts at item 0, not loaded and
    // without a callback. The constructor that installs the input handler runs in this call.
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimMenu*>(obj);
}

bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t idle_frames,
                          uint32_t transition_frames) {
    anim_menu_checked(menu);
    mivo_check(path != nullptr && idle_frames > 0 && transition_frames > 0);
    // Follows the latest attempt: after a failed load the old frame counts stay, but moves no
    // longer touch the animation.
    menu->is_loaded = anim_image_set_source(&menu->base, path);
    if(menu->is_loaded) {
        menu->idle_frames = idle_frames;
        menu->transition_frames = transition_frames;
        const AnimMenuFrameRange idle = anim_menu_idle_range(0, idle_frames, transition_frames);
        anim_image_set_range(&menu->base, idle.begin, idle.end, true, false);
        anim_image_start(&menu->base);
    }
    return menu->is_loaded;
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    anim_menu_checked(menu);
    menu->callback = callback;
    menu->context = context;
}

} // extern "C"
