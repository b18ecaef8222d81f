// Image widget.
#include "image.h"

#include <cinttypes>

#include "core/check.h"
#include "core/log.h"
#include "load_error_image.h"
#include "toolbox/load_limit.h"

#define TAG "Image"

namespace {

// The inner image is a child of the widget, so LVGL deletes it together with the widget and the
// class needs no destructor.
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

// Works out the decoded size from the header alone, before any pixels are decoded. For a 9 x 9 I1
// image a row takes (9 + 7) / 8 = 2 bytes and the palette 2 * 4 = 8, so the total is 8 + 2 * 9 =
// 26 bytes.
bool image_source_within_budget(const void* source) {
    mivo_check(source);
    lv_image_header_t header = {};
    if(lv_image_decoder_get_info(source, &header) != LV_RESULT_OK)
        return false;
    const auto cf = static_cast<lv_color_format_t>(header.cf);
    const uint32_t bpp = lv_color_format_get_bpp(cf);
    const uint64_t packed = (uint64_t(header.w) * bpp + 7) / 8;
    // The larger of the two row sizes counts, so a header with a zero or too small stride cannot
    // lower the estimate. The 64-bit arithmetic matters: 65535 x 65535 pixels of 4 bytes would
    // overflow 32 bits and could pass as small.
    const uint64_t stride = header.stride > packed ? header.stride : packed;
    const bool indexed = cf >= LV_COLOR_FORMAT_I1 && cf <= LV_COLOR_FORMAT_I8;
    // Indexed formats carry one 4-byte colour per possible index, up to 256 * 4 = 1024 bytes for
    // I8. The range test relies on LVGL numbering I1 to I8 consecutively.
    const uint64_t palette = indexed ? (uint64_t(1) << bpp) * 4 : 0;
    const uint64_t bytes = palette + stride * header.h;
    if(bytes > IMAGE_SOURCE_BYTE_BUDGET) {
        MIVO_LOG_E(TAG, "Image of %" PRIu32 "x%" PRIu32 " needs %" PRIu64 " bytes, over %u",
                   uint32_t(header.w), uint32_t(header.h), bytes, IMAGE_SOURCE_BYTE_BUDGET);
        return false;
    }
    // Decoding takes the pixels from the heap as well.
    const char* path = lv_image_src_get_type(source) == LV_IMAGE_SRC_FILE
                           ? static_cast<const char*>(source)
                           : "image";
    return load_limit_check(TAG, path, bytes, IMAGE_SOURCE_BYTE_BUDGET);
}

// LVGL copies a path but keeps a descriptor by pointer, so a descriptor must outlive its use here.
// A null source halts before the current picture is cleared.
bool image_set_source(Image* image, const void* source) {
    image_checked(image);
    mivo_check(source);
    // Cleared first: a refused source must not leave the old picture up.
    lv_image_set_src(image->image, nullptr);
    if(image_source_within_budget(source))
        lv_image_set_src(image->image, source);
    // Covers both ways to fail: a source over the budget was never set, and one that LVGL refused
    // left the source empty. Either way the placeholder goes up.
    if(lv_image_get_src(image->image))
        return true;
    lv_image_set_src(image->image, &load_error_image);
    return false;
}

} // extern "C"
