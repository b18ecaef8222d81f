/*
 * Covers a scene change with a frozen picture and then uncovers the new scene. The order is
 * transition_overlay_set_preset, transition_overlay_show, building the new scene,
 * transition_overlay_start. Three layers lie on each other: the snapshot, a colour rectangle and,
 * for mask presets, an animated image. One LVGL animation runs up and back; at its top the
 * snapshot is hidden, and at its end the overlay hides itself and frees the mask. The animations
 * use the overlay as their variable, so showing it again can cancel them together.
 */
#include "transition_overlay.h"

#include "core/check.h"
#include "core/log.h"

#define TAG "TransitionOverlay"

namespace {

// A mask needs no value of its own to animate, only a moment to drop the snapshot. With a linear
// path from 0 to 1 the whole-number value stays 0 until in_ms has passed.
constexpr int32_t kMaskTop = 1;
// In pixels, downwards.
constexpr int32_t kPressDepth = 3;

TransitionOverlay* transition_overlay_checked(TransitionOverlay* overlay) {
    mivo_check(overlay != nullptr);
    return overlay;
}

// Normal is accepted for the colour rectangle only; a mask preset has to use Multiply or Add, or
// the check stops it. A value outside the enum ends in the crash below the switch.
lv_blend_mode_t transition_overlay_blend(TransitionOverlayBlendMode mode, bool normal_allowed) {
    switch(mode) {
        case TransitionOverlayBlendModeNormal:
            mivo_check(normal_allowed);
            return LV_BLEND_MODE_NORMAL;
        case TransitionOverlayBlendModeMultiply:
            return LV_BLEND_MODE_MULTIPLY;
        case TransitionOverlayBlendModeAdd:
            return LV_BLEND_MODE_ADDITIVE;
    }
    mivo_crash("transition blend mode");
}

lv_obj_t* transition_overlay_obj(TransitionOverlay* overlay) {
    return &overlay->base.obj;
}

// At the top of the animation the frozen picture goes, so the new scene
// shows through the rectangle or mask.
void transition_overlay_reveal_at(TransitionOverlay* overlay, int32_t value, int32_t top) {
    if(value >= top)
        lv_obj_add_flag(&snap_image_get_base(overlay->snap)->obj, LV_OBJ_FLAG_HIDDEN);
}

// On the way up the rectangle covers the snapshot until it is opaque at 255, where the snapshot
// can go unseen. On the way back it fades over the new scene. The snapshot is not brought back as
// the value falls, since transition_overlay_reveal_at only hides.
void transition_overlay_color_step(void* var, int32_t value) {
    auto* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_style_bg_opa(overlay->color, static_cast<lv_opa_t>(value), LV_PART_MAIN);
    transition_overlay_reveal_at(overlay, value, LV_OPA_COVER);
}

void transition_overlay_mask_step(void* var, int32_t value) {
    transition_overlay_reveal_at(static_cast<TransitionOverlay*>(var), value, kMaskTop);
}

// The mask's frame buffer and open file are several kilobytes: they live
// only from the preset to the end of its transition, so that an idle scene
// holds no more heap than before its first transition.
void transition_overlay_release_mask(TransitionOverlay* overlay) {
    if(overlay->mask) {
        anim_image_free(overlay->mask);
        overlay->mask = nullptr;
    }
}

void transition_overlay_load_mask(TransitionOverlay* overlay) {
    // Created last, so it lies above the frozen picture and the colour.
    overlay->mask = anim_image_alloc(&overlay->base);
    anim_image_set_source(overlay->mask, overlay->preset.file_path);
    anim_image_set_loop(overlay->mask, false);
    // The mask is loaded ahead of its use and must stand still until transition_overlay_start
    // plays it.
    anim_image_stop(overlay->mask);
}

// Called after the way back, not at the top. The null mask left behind tells
// transition_overlay_show to load it again next time.
void transition_overlay_done(lv_anim_t* a) {
    auto* overlay = static_cast<TransitionOverlay*>(a->var);
    lv_obj_remove_flag(&snap_image_get_base(overlay->snap)->obj, LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_flag(transition_overlay_obj(overlay), LV_OBJ_FLAG_HIDDEN);
    transition_overlay_release_mask(overlay);
    // The new scene is wholly shown from here on.
    MIVO_LOG_I(TAG, "Ended");
}

// Moves the snapshot and the pressed widget by the same amount, so the dip does not jump when the
// snapshot gives way to the new scene.
void transition_overlay_press_step(void* var, int32_t value) {
    auto* overlay = static_cast<TransitionOverlay*>(var);
    lv_obj_set_style_translate_y(&snap_image_get_base(overlay->snap)->obj, value, LV_PART_MAIN);
    if(overlay->press_widget)
        lv_obj_set_style_translate_y(&overlay->press_widget->obj, value, LV_PART_MAIN);
}

void transition_overlay_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* overlay = reinterpret_cast<TransitionOverlay*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    overlay->snap = snap_image_alloc(&overlay->base);
    // Made after the snapshot, so it is drawn above it.
    overlay->color = lv_obj_create(obj);
    lv_obj_remove_flag(overlay->color, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    overlay->mask = nullptr;
    lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// Goes from 0 to top in in_ms and back in out_ms, so the whole transition takes the sum of both.
// With 200 and 300, the snapshot goes at 200 ms and the overlay at 500 ms.
void transition_overlay_run(TransitionOverlay* overlay, lv_anim_exec_xcb_t step, int32_t top,
                            lv_anim_path_cb_t path) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, step);
    lv_anim_set_values(&a, 0, top);
    lv_anim_set_duration(&a, overlay->preset.timings.in_ms);
    lv_anim_set_playback_duration(&a, overlay->preset.timings.out_ms);
    lv_anim_set_path_cb(&a, path);
    lv_anim_set_completed_cb(&a, transition_overlay_done);
    lv_anim_start(&a);
}

// Runs beside the reveal: the variable is the same but the step function differs, so neither
// replaces the other. Down and up both take in_ms, so the dip is deepest just as the snapshot
// goes. It ends on offset 0 and needs no completion callback.
void transition_overlay_press(TransitionOverlay* overlay) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, transition_overlay_press_step);
    lv_anim_set_values(&a, 0, kPressDepth);
    lv_anim_set_duration(&a, overlay->preset.timings.in_ms);
    lv_anim_set_playback_duration(&a, overlay->preset.timings.in_ms);
    lv_anim_set_path_cb(&a, lv_anim_path_ease_in);
    lv_anim_start(&a);
}

} // namespace

extern "C" {

const lv_obj_class_t transition_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = transition_overlay_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-transition-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TransitionOverlay),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&transition_overlay_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TransitionOverlay*>(obj);
}

// The snapshot, the rectangle and a loaded mask are children of the overlay and are deleted with
// it.
void transition_overlay_free(TransitionOverlay* overlay) {
    lv_obj_delete(transition_overlay_obj(transition_overlay_checked(overlay)));
}

void transition_overlay_set_preset(TransitionOverlay* overlay,
                                   const TransitionOverlayPreset* preset) {
    transition_overlay_checked(overlay);
    mivo_check(preset != nullptr);
    // Only the pointer to a mask's path is copied. It is read again whenever the mask is reloaded,
    // so the text must outlive its use as preset.
    overlay->preset = *preset;
    transition_overlay_release_mask(overlay);
    if(preset->type == TransitionOverlayTypeColor) {
        const Color& c = preset->color;
        lv_obj_set_style_bg_color(overlay->color, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
    } else {
        mivo_check(preset->type == TransitionOverlayTypeMask && preset->file_path != nullptr);
        transition_overlay_load_mask(overlay);
    }
}

// Only the pointer is kept, so the widget must stay alive while it is set. With null, the snapshot
// dips alone.
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
    transition_overlay_checked(overlay)->press_widget = widget;
}

void transition_overlay_show(TransitionOverlay* overlay) {
    transition_overlay_checked(overlay);
    // Drops both the reveal and the dip. Deleting an animation does not call its completion
    // callback, so the lines below put back the mask, the offset and the hidden flags themselves.
    lv_anim_delete(overlay, nullptr);
    // A mask preset shown again after its transition loads the mask anew.
    if(overlay->preset.type == TransitionOverlayTypeMask && !overlay->mask)
        transition_overlay_load_mask(overlay);
    if(overlay->mask) {
        anim_image_rewind(overlay->mask);
        anim_image_stop(overlay->mask);
    }
    transition_overlay_press_step(overlay, 0);
    lv_obj_remove_flag(&snap_image_get_base(overlay->snap)->obj, LV_OBJ_FLAG_HIDDEN);
    // The picture has to be taken before the caller changes the scene, as it stands in for the old
    // one.
    snap_image_capture_display(overlay->snap);
    lv_obj_add_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
    if(overlay->mask)
        lv_obj_add_flag(&anim_image_get_base(overlay->mask)->obj, LV_OBJ_FLAG_HIDDEN);
    lv_obj_remove_flag(transition_overlay_obj(overlay), LV_OBJ_FLAG_HIDDEN);
}

void transition_overlay_start(TransitionOverlay* overlay) {
    transition_overlay_checked(overlay);
    // Without a preceding transition_overlay_show there is no frozen picture, and a mask may not
    // be loaded; past this point the mask branch relies on it.
    if(lv_obj_has_flag(transition_overlay_obj(overlay), LV_OBJ_FLAG_HIDDEN))
        return;
    if(overlay->preset.type == TransitionOverlayTypeColor) {
        lv_obj_set_style_blend_mode(overlay->color,
                                    transition_overlay_blend(overlay->preset.blend_mode, true),
                                    LV_PART_MAIN);
        // Cleared before the rectangle is shown, since a cancelled fade may have left it partly
        // opaque.
        lv_obj_set_style_bg_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
        lv_obj_remove_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
        transition_overlay_run(overlay, transition_overlay_color_step, LV_OPA_COVER,
                               lv_anim_path_ease_in_out);
    } else {
        lv_obj_t* mask = &anim_image_get_base(overlay->mask)->obj;
        lv_obj_set_style_blend_mode(
            mask, transition_overlay_blend(overlay->preset.blend_mode, false), LV_PART_MAIN);
        anim_image_start(overlay->mask);
        lv_obj_remove_flag(mask, LV_OBJ_FLAG_HIDDEN);
        transition_overlay_run(overlay, transition_overlay_mask_step, kMaskTop,
                               lv_anim_path_linear);
    }
    if(overlay->preset.effect == TransitionOverlayEffectPress)
        transition_overlay_press(overlay);
}

} // extern "C"
