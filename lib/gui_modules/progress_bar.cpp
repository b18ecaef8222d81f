// Progress bar widget.
#include "progress_bar.h"

#include "core/check.h"

namespace {

// Draws progress as a child object whose width is a percentage of its parent. The constructor
// creates that fill, so it exists before progress_bar_set_value can be called, and setting a value
// only resizes it. Deleting the bar deletes the fill too.
ProgressBar* progress_bar_checked(ProgressBar* bar) {
    mivo_check(bar);
    return bar;
}

// The fill needs no destructor on the bar's side, since LVGL owns it as a child.
void progress_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_t* fill = lv_obj_class_create_obj(&progress_bar_fill_lvgl_class, obj);
    lv_obj_class_init_obj(fill);
    reinterpret_cast<ProgressBar*>(obj)->bar = fill;
}

} // namespace

extern "C" {

// The default width of 0 percent makes a new bar empty until a value is set.
const lv_obj_class_t progress_bar_fill_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar-fill",
    .width_def = LV_PCT(0),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t progress_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(ProgressBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ProgressBar*>(obj);
}

void progress_bar_free(ProgressBar* bar) {
    lv_obj_delete(&progress_bar_checked(bar)->base.obj);
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    return &progress_bar_checked(bar)->base;
}

void progress_bar_set_value(ProgressBar* bar, uint32_t percent) {
    progress_bar_checked(bar);
    // A fill wider than its bar would draw outside it.
    if(percent > 100)
        percent = 100;
    // The size is relative to the bar, so the fill follows when the bar is resized without a new
    // call. Capping before the cast keeps large unsigned values from turning negative: 250 and
    // 4294967295 both become 100.
    lv_obj_set_size(bar->bar, LV_PCT(static_cast<int32_t>(percent)), LV_PCT(100));
}

} // extern "C"
