// Display mirror widget.
#include "display_mirror.h"

#include "core/check.h"
#include "core/record.h"
#include "gui/gui.h"

namespace {

// These three sizes describe one frame as tightly packed RGB888: 72 pixels of 3 bytes give a
// stride of 216 bytes, and 16 rows make 3456 bytes. The image descriptor and the buffer size check
// both build on them, so they must change together.
constexpr uint32_t mirror_width = 72;
constexpr uint32_t mirror_height = 16;
constexpr uint32_t mirror_stride = mirror_width * 3;

DisplayMirror* display_mirror_checked(DisplayMirror* mirror) {
    mivo_check(mirror);
    return mirror;
}

// The front display refreshes often; the copy follows every second frame.
void display_mirror_refresh_ready(lv_event_t* e) {
    // The counter goes up before the test, so refresh 1 leaves 1 and is skipped, while refresh 2
    // leaves 0 and redraws. Wrapping past the 32-bit limit keeps the odd and even turns in step.
    auto* mirror = static_cast<DisplayMirror*>(lv_event_get_user_data(e));
    if(++mirror->refresh_count % 2 == 0)
        lv_obj_invalidate(mirror->mirror_image);
}

void display_mirror_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* mirror = reinterpret_cast<DisplayMirror*>(obj);
    // The record stays open until the destructor, because the display and the frame buffer
    // obtained through it are used for as long as the widget exists.
    Gui* gui = mivo::record_open(records::gui);
    lv_display_t* front = gui_display_get_lvgl(gui, GuiDisplayIdFront);
    const uint8_t* front_frame = gui_display_get_frame_buffer(gui, GuiDisplayIdFront);
    mivo_check(front && front_frame);
    // LVGL will read 3456 bytes through the descriptor without knowing the real buffer length, so
    // a smaller buffer halts here.
    mivo_check(gui_display_get_frame_buffer_size(gui, GuiDisplayIdFront) >=
               mirror_stride * mirror_height);
    mirror->display = front;
    mirror->refresh_count = 0;

    // The descriptor lives in the widget because LVGL keeps the pointer given to lv_image_set_src;
    // a local one would dangle once the constructor returned.
    lv_image_dsc_t& dsc = mirror->mirror_image_dsc;
    dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc.header.cf = LV_COLOR_FORMAT_RGB888;
    dsc.header.flags = 0;
    dsc.header.w = mirror_width;
    dsc.header.h = mirror_height;
    dsc.header.stride = mirror_stride;
    dsc.data_size = mirror_stride * mirror_height;
    // Points straight at the front display's frame buffer, with no copy. Invalidating the image is
    // therefore enough to show new pixels.
    dsc.data = front_frame;

    mirror->mirror_image = lv_image_create(obj);
    lv_image_set_src(mirror->mirror_image, &dsc);
    // The box is twice the source, 144 x 32, and the stretch alignment scales the picture to fill
    // it. Without antialiasing each source pixel stays a sharp 2 x 2 block.
    lv_obj_set_size(mirror->mirror_image, mirror_width * 2, mirror_height * 2);
    lv_image_set_inner_align(mirror->mirror_image, LV_IMAGE_ALIGN_STRETCH);
    lv_image_set_antialias(mirror->mirror_image, false);
    lv_obj_center(mirror->mirror_image);
    // Registered last, since the callback uses mirror_image and refresh_count.
    lv_display_add_event_cb(mirror->display, display_mirror_refresh_ready, LV_EVENT_REFR_READY,
                            mirror);
}

// The callback sits on the front display, not on this object, so deleting the object would not
// remove it and it would run with a freed mirror. Matching on the user data as well leaves the
// callbacks of other mirrors in place. The record is closed after the display has been used for
// the last time.
void display_mirror_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* mirror = reinterpret_cast<DisplayMirror*>(obj);
    lv_display_remove_event_cb_with_user_data(mirror->display, display_mirror_refresh_ready,
                                              mirror);
    mivo_record_close(RECORD_GUI);
}

} // namespace

extern "C" {

const lv_obj_class_t display_mirror_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = display_mirror_constructor,
    .destructor_cb = display_mirror_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-display-mirror",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(DisplayMirror),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

DisplayMirror* display_mirror_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&display_mirror_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<DisplayMirror*>(obj);
}

void display_mirror_free(DisplayMirror* mirror) {
    lv_obj_delete(&display_mirror_checked(mirror)->base.obj);
}

Widget* display_mirror_get_base(DisplayMirror* mirror) {
    return &display_mirror_checked(mirror)->base;
}

} // extern "C"
