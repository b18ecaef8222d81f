// Slider view widget.
#include "slider_view.h"

#include <cstring>

#include "core/check.h"
#include "core/memmgr.h"

namespace {

SliderView* slider_view_checked(SliderView* slider) {
    mivo_check(slider != nullptr);
    return slider;
}

// LVGL creates an object in two steps: the first allocates it under the parent, the second runs
// the constructors, base class first.
lv_obj_t* slider_view_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Brings the bar, text, arrows and level image in line with the fields. It needs the child objects
// to exist, and code that changes a displayed field must call it afterwards.
void slider_view_redraw(SliderView* slider) {
    lv_bar_set_value(slider->bar, slider->value, LV_ANIM_OFF);
    if(slider->suffix != nullptr)
        lv_label_set_text_fmt(slider->value_label, "%ld%s", static_cast<long>(slider->value),
                              slider->suffix);
    else
        lv_label_set_text_fmt(slider->value_label, "%ld", static_cast<long>(slider->value));
    // An arrow is disabled when its direction has no room left; with equal limits both are.
    if(slider->value <= slider->min_value)
        lv_obj_add_state(slider->left_arrow_label, LV_STATE_DISABLED);
    else
        lv_obj_remove_state(slider->left_arrow_label, LV_STATE_DISABLED);
    if(slider->value >= slider->max_value)
        lv_obj_add_state(slider->right_arrow_label, LV_STATE_DISABLED);
    else
        lv_obj_remove_state(slider->right_arrow_label, LV_STATE_DISABLED);

    lv_obj_t* active = nullptr;
    // The first image whose level is at or below value wins, so images must be added from the
    // highest level down. With levels 67, 34 and 1 in that order, value 50 skips 67 and shows 34;
    // added as 1, 34, 67 it would stop at 1. A value below all levels shows none.
    for(size_t i = 0; i < slider->level_image_count; ++i) {
        if(slider->level_images[i].level <= slider->value) {
            active = slider->level_images[i].image;
            break;
        }
    }
    if(active != slider->active_image) {
        if(slider->active_image != nullptr)
            lv_obj_add_flag(slider->active_image, LV_OBJ_FLAG_HIDDEN);
        if(active != nullptr)
            lv_obj_remove_flag(active, LV_OBJ_FLAG_HIDDEN);
        slider->active_image = active;
    }
}

// Handles short presses of Up and Down. Other events, and presses at a limit, return false with
// nothing changed or reported.
bool slider_view_input(Widget* widget, const InputEvent* event) {
    mivo_check(widget != nullptr && event != nullptr);
    auto* slider = reinterpret_cast<SliderView*>(widget);
    if(event->type != InputTypeShort)
        return false;
    int32_t value = slider->value;
    // A step that would pass a limit lands on it. With max 100 and step 30, 80 is above 70 and
    // becomes 100; with min 0, 20 is below 30 and becomes 0.
    if(event->key == InputKeyUp && value < slider->max_value)
        value = value > slider->max_value - slider->step ? slider->max_value : value + slider->step;
    else if(event->key == InputKeyDown && value > slider->min_value)
        value = value < slider->min_value + slider->step ? slider->min_value : value - slider->step;
    else
        return false;
    // Stored and drawn before the callback runs, so slider_view_get_value already returns the new
    // value inside it.
    slider->value = value;
    slider_view_redraw(slider);
    if(slider->callback != nullptr)
        slider->callback(value, slider->context);
    return true;
}

// Creation order matters: LVGL draws later siblings on top, so the text lies over the bar, and the
// flex row places left arrow, value and right arrow as created.
void slider_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* slider = reinterpret_cast<SliderView*>(obj);
    slider->bar = slider_view_create(&slider_view_bar_lvgl_class, obj);
    lv_obj_set_style_bg_opa(slider->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_t* text = slider_view_create(&slider_view_text_container_lvgl_class, obj);
    lv_obj_set_flex_flow(text, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_text_color(text, lv_color_hex(0xFFFFFF), 0);
    slider->left_arrow_label = slider_view_create(&slider_view_arrow_label_lvgl_class, text);
    lv_label_set_text(slider->left_arrow_label, "<");
    slider->value_label = slider_view_create(&lv_label_class, text);
    slider->right_arrow_label = slider_view_create(&slider_view_arrow_label_lvgl_class, text);
    lv_label_set_text(slider->right_arrow_label, ">");
    // A new LVGL bar ranges from 0 to 100, so the initial value 0 starts with the left arrow
    // disabled.
    slider->min_value = lv_bar_get_min_value(slider->bar);
    slider->max_value = lv_bar_get_max_value(slider->bar);
    slider->step = 1;
    slider->value = 0;
    slider->callback = nullptr;
    slider->context = nullptr;
    slider->suffix = nullptr;
    slider->active_image = nullptr;
    slider->level_images = nullptr;
    slider->level_image_count = 0;
    // Must come last, since it reads the fields and child pointers set above.
    slider_view_redraw(slider);
}

// Frees just the heap data LVGL does not manage; the bar, labels and images are child objects
// deleted along with the slider.
void slider_view_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* slider = reinterpret_cast<SliderView*>(obj);
    memmgr_free(slider->suffix);
    memmgr_free(slider->level_images);
    slider->suffix = nullptr;
    slider->level_images = nullptr;
    slider->level_image_count = 0;
}

// Builds a class with no callbacks or fields of its own. The base constructors still run, as LVGL
// walks the base_class chain, and instance_size must be that of the base's struct.
constexpr lv_obj_class_t child_class(const lv_obj_class_t* base, const char* name,
                                     uint32_t instance_size, int32_t width, int32_t height) {
    return {
        .base_class = base,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .user_data = nullptr,
        .name = name,
        .width_def = width,
        .height_def = height,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

} // namespace

extern "C" {

const lv_obj_class_t slider_view_bar_lvgl_class =
    child_class(&lv_bar_class, "slider-view-bar", sizeof(lv_bar_t), LV_PCT(100), LV_PCT(100));
const lv_obj_class_t slider_view_text_container_lvgl_class =
    child_class(&lv_obj_class, "slider-view-text-container", sizeof(lv_obj_t), LV_SIZE_CONTENT,
                LV_SIZE_CONTENT);
const lv_obj_class_t slider_view_arrow_label_lvgl_class =
    child_class(&lv_label_class, "slider-view-arrow-label", sizeof(lv_label_t), LV_SIZE_CONTENT,
                LV_SIZE_CONTENT);
const lv_obj_class_t slider_view_image_lvgl_class = child_class(
    &lv_image_class, "slider-view-image", sizeof(lv_image_t), LV_SIZE_CONTENT, LV_SIZE_CONTENT);

// instance_size makes LVGL allocate a whole SliderView; the casts from lv_obj_t and Widget need
// the widget base to be its first member.
const lv_obj_class_t slider_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = slider_view_constructor,
    .destructor_cb = slider_view_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-slider-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(SliderView),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

SliderView* slider_view_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    auto* slider =
        reinterpret_cast<SliderView*>(slider_view_create(&slider_view_lvgl_class, &parent->obj));
    widget_set_input_feed_callback(&slider->base, slider_view_input);
    return slider;
}

void slider_view_free(SliderView* slider) {
    lv_obj_delete(&slider_view_checked(slider)->base.obj);
}

// Setting the value again clamps it to the new limits: 80 becomes 50 after a change to 0 to 50.
// min may equal max.
void slider_view_set_range(SliderView* slider, int32_t min, int32_t max) {
    slider_view_checked(slider);
    mivo_check(max >= min);
    slider->min_value = min;
    slider->max_value = max;
    lv_bar_set_range(slider->bar, min, max);
    slider_view_set_value(slider, slider->value);
}

void slider_view_set_step(SliderView* slider, int32_t step) {
    slider_view_checked(slider);
    mivo_check(step > 0);
    slider->step = step;
}

// Clamps out-of-range values and does not call the callback, which reports key presses only.
void slider_view_set_value(SliderView* slider, int32_t value) {
    slider_view_checked(slider);
    if(value < slider->min_value)
        value = slider->min_value;
    if(value > slider->max_value)
        value = slider->max_value;
    slider->value = value;
    slider_view_redraw(slider);
}

int32_t slider_view_get_value(SliderView* slider) {
    return slider_view_checked(slider)->value;
}

// Keeps its own copy of the text; null removes the suffix.
void slider_view_set_suffix(SliderView* slider, const char* suffix) {
    slider_view_checked(slider);
    memmgr_free(slider->suffix);
    slider->suffix = suffix != nullptr ? memmgr_strdup(suffix) : nullptr;
    slider_view_redraw(slider);
}

// Colours are 0xRRGGBB and run horizontally across the indicator, the filled part of the bar.
void slider_view_set_bar_gradient(SliderView* slider, uint32_t start, uint32_t end) {
    slider_view_checked(slider);
    lv_obj_set_style_bg_opa(slider->bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(slider->bar, lv_color_hex(start), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_color(slider->bar, lv_color_hex(end), LV_PART_INDICATOR);
    lv_obj_set_style_bg_grad_dir(slider->bar, LV_GRAD_DIR_HOR, LV_PART_INDICATOR);
    slider_view_redraw(slider);
}

void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path) {
    slider_view_checked(slider);
    mivo_check(path != nullptr);
    auto* images = static_cast<LevelImage*>(
        memmgr_realloc(slider->level_images, (slider->level_image_count + 1) * sizeof(LevelImage)));
    mivo_check(images != nullptr);
    // Stored at once because the array may have moved. active_image stays valid, as it points to
    // the image object and not into the array.
    slider->level_images = images;
    lv_obj_t* image = slider_view_create(&slider_view_image_lvgl_class, &slider->base.obj);
    lv_image_set_src(image, path);
    lv_obj_add_flag(image, LV_OBJ_FLAG_HIDDEN);
    images[slider->level_image_count++] = LevelImage{level, image};
    slider_view_redraw(slider);
}

// The current value is not reported here. context is kept as a bare pointer, so it must stay valid
// for as long as the callback uses it.
void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context) {
    slider_view_checked(slider);
    slider->callback = callback;
    slider->context = context;
}

} // extern "C"
