// Snap image widget.
#include "snap_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/check.h"

namespace {

// Copies the display's active buffer into a canvas of its own and can blur and darken the copy.
// The constructor allocates a buffer with the display's resolution and colour format, which the
// capture relies on. Effect strengths are only stored when set and are applied at the next
// capture, blur before dim. The pixel helpers work in place on the canvas buffer and need the
// channel count of its format.
SnapImage* snap_image_checked(SnapImage* snap_image) {
    mivo_check(snap_image);
    return snap_image;
}

// Gives the bytes per pixel. Only these two formats are handled by the pixel code; a display in
// another format halts at capture, not at creation.
uint32_t snap_image_channels(const lv_draw_buf_t* buf) {
    switch(buf->header.cf) {
        case LV_COLOR_FORMAT_RGB888:
            return 3;
        case LV_COLOR_FORMAT_L8:
            return 1;
        default:
            mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
    }
}

void snap_image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* snap = reinterpret_cast<SnapImage*>(obj);
    lv_display_t* display = lv_obj_get_display(obj);
    mivo_check(display);
    snap->canvas = lv_canvas_create(obj);
    // The last argument, a stride of 0, lets LVGL choose the row length, which may exceed width
    // times channels.
    snap->canvas_buf =
        lv_draw_buf_create(static_cast<uint32_t>(lv_display_get_horizontal_resolution(display)),
                           static_cast<uint32_t>(lv_display_get_vertical_resolution(display)),
                           lv_display_get_color_format(display), 0);
    mivo_check(snap->canvas_buf);
    // Shows black, not leftover memory, until the first capture.
    std::memset(snap->canvas_buf->data, 0, snap->canvas_buf->data_size);
    lv_canvas_set_draw_buf(snap->canvas, snap->canvas_buf);
}

// The canvas only borrows the buffer, so it is freed here. LVGL has already deleted the canvas, a
// child, by this point.
void snap_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* snap = reinterpret_cast<SnapImage*>(obj);
    if(snap->canvas_buf)
        lv_draw_buf_destroy(snap->canvas_buf);
    snap->canvas_buf = nullptr;
}

// One 3 x 3 box pass: the sum of the pixel and its neighbours inside the
// image, divided by 9, read from a copy made before the pass.
void snap_image_blur_pass(lv_draw_buf_t* buf, uint32_t channels) {
    const int32_t w = static_cast<int32_t>(buf->header.w);
    const int32_t h = static_cast<int32_t>(buf->header.h);
    const size_t stride = buf->header.stride;
    // Without the copy, pixels already blurred would feed into their right and lower neighbours.
    // It costs a full image of memory in each pass.
    std::vector<uint8_t> src(buf->data, buf->data + stride * static_cast<size_t>(h));
    for(int32_t y = 0; y < h; y++) {
        for(int32_t x = 0; x < w; x++) {
            for(uint32_t c = 0; c < channels; c++) {
                uint32_t sum = 0;
                // The clamps keep the window inside the image, but the divisor stays 9, so borders
                // darken with each pass. On an even 200, an edge pixel gets 6 * 200 / 9 = 133 and
                // a corner 4 * 200 / 9 = 88. The largest sum, 9 * 255, still gives 255 and fits a
                // byte.
                for(int32_t ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ny++)
                    for(int32_t nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); nx++)
                        sum += src[static_cast<size_t>(ny) * stride +
                                   static_cast<size_t>(nx) * channels + c];
                buf->data[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels + c] =
                    static_cast<uint8_t>(sum / 9);
            }
        }
    }
}

void snap_image_dim(lv_draw_buf_t* buf, uint32_t channels, uint8_t strength) {
    const uint32_t w = buf->header.w, h = buf->header.h;
    for(uint32_t y = 0; y < h; y++) {
        uint8_t* row = buf->data + static_cast<size_t>(y) * buf->header.stride;
        for(uint32_t x = 0; x < w; x++) {
            uint8_t* p = row + x * channels;
            if(channels == 3) {
                // LVGL stores RGB888 with blue first, and lv_color_t has its fields in that same
                // order, so the bytes go in and out unswapped.
                lv_color_t c = lv_color_darken(lv_color_t{p[0], p[1], p[2]}, strength);
                p[0] = c.blue;
                p[1] = c.green;
                p[2] = c.red;
            } else {
                // A grey value is put in all three channels, so any one of them holds the result.
                p[0] = lv_color_darken(lv_color_t{p[0], p[0], p[0]}, strength).red;
            }
        }
    }
}

} // namespace

extern "C" {

// LVGL zeroes a new instance, so both effects start at strength 0.
const lv_obj_class_t snap_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = snap_image_constructor,
    .destructor_cb = snap_image_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-snap-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(SnapImage),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

SnapImage* snap_image_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&snap_image_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<SnapImage*>(obj);
}

void snap_image_free(SnapImage* snap_image) {
    lv_obj_delete(&snap_image_checked(snap_image)->base.obj);
}

Widget* snap_image_get_base(SnapImage* snap_image) {
    return &snap_image_checked(snap_image)->base;
}

void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength) {
    snap_image_checked(snap_image);
    // The cast turns a negative value into a large one, so a single comparison guards the array
    // index at both ends.
    mivo_check(static_cast<uint32_t>(effect) <= SnapImageEffectDim);
    snap_image->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap_image) {
    snap_image_checked(snap_image);
    lv_draw_buf_t* dst = snap_image->canvas_buf;
    lv_display_t* display = lv_obj_get_display(&snap_image->base.obj);
    mivo_check(display);
    lv_draw_buf_t* src = lv_display_get_buf_active(display);
    mivo_check(src && src->data);
    // Rows are copied as raw bytes with no conversion, so both formats must match.
    mivo_check(src->header.cf == dst->header.cf);
    const uint32_t channels = snap_image_channels(dst);
    // Taking the smaller size on each axis keeps the copy inside both buffers. Any part of the
    // canvas beyond the source keeps its earlier pixels.
    const uint32_t rows = std::min(src->header.h, dst->header.h);
    const size_t row_bytes = static_cast<size_t>(std::min(src->header.w, dst->header.w)) * channels;
    // Copied row by row because the two strides may differ.
    for(uint32_t y = 0; y < rows; y++)
        std::memcpy(dst->data + static_cast<size_t>(y) * dst->header.stride,
                    src->data + static_cast<size_t>(y) * src->header.stride, row_bytes);
    const uint8_t blur = snap_image->effect_strength[SnapImageEffectBlur];
    // Strength selects whole passes: 0 to 126 gives none, 127 to 253 one, 254 and 255 two.
    for(uint32_t pass = 0; pass < blur / 127U; pass++)
        snap_image_blur_pass(dst, channels);
    const uint8_t dim = snap_image->effect_strength[SnapImageEffectDim];
    if(dim != 0)
        snap_image_dim(dst, channels, dim);
    // The pixels were written straight into the buffer, so LVGL has to be told to redraw the
    // canvas.
    lv_obj_invalidate(snap_image->canvas);
}

} // extern "C"
