// Image widget.
#include "image.h"

#include "core/check.h"
#include "load_error_image.h"

namespace {

void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    reinterpret_cast<Image*>(obj)->image = lv_image_create(obj);
}

Image* image_checked(Image* image) {
    mivo_check(image);
    return image;
}

} // namespace

extern "C" {

const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Image),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Image* image_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<Image*>(obj);
}

void image_free(Image* image) {
    lv_obj_delete(&image_checked(image)->base.obj);
}

Widget* image_get_base(Image* image) {
    return &image_checked(image)->base;
}

bool image_set_source(Image* image, const void* source) {
    image_checked(image);
    mivo_check(source);
    // Cleared first: a refused source must not leave the old picture up.
    lv_image_set_src(image->image, nullptr);
    lv_image_set_src(image->image, source);
    if(lv_image_get_src(image->image))
        return true;
    lv_image_set_src(image->image, &load_error_image);
    return false;
}

} // extern "C"
