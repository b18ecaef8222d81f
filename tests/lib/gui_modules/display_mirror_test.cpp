// Display mirror on a running GUI: an image over the front draw buffer.
#include "gui_modules/display_mirror.h"

#include <gtest/gtest.h>

#include "gui_env.h"

using gui_test::with_gui;

namespace {

TEST(DisplayMirrorTest, ShowsTheFrontFrameTwiceAsLarge) {
    with_gui([](Gui* gui, Widget* root) {
        lv_display_t* front = gui->displays[GuiDisplayIdFront].lv_display;
        // Taken before the mirror exists, as the baseline that shows its handler being added and
        // later removed.
        const uint32_t events_before = lv_display_get_event_count(front);
        DisplayMirror* mirror = display_mirror_alloc(root);
        EXPECT_TRUE(
            lv_obj_check_type(&display_mirror_get_base(mirror)->obj, &display_mirror_lvgl_class));
        EXPECT_EQ(mirror->display, front);
        const lv_image_dsc_t& dsc = mirror->mirror_image_dsc;
        // The image points at the GUI's own frame buffer and not at a copy, so new frames need no
        // copying into the mirror. One row is 72 * 3 = 216 bytes, and 16 rows make 3456.
        EXPECT_EQ(dsc.data, gui_display_get_frame_buffer(gui, GuiDisplayIdFront));
        EXPECT_EQ(dsc.header.cf, LV_COLOR_FORMAT_RGB888);
        EXPECT_EQ(dsc.header.w, 72u);
        EXPECT_EQ(dsc.header.h, 16u);
        EXPECT_EQ(dsc.header.stride, 216u);
        EXPECT_EQ(dsc.data_size, 3456u);
        EXPECT_EQ(lv_image_get_src(mirror->mirror_image), &dsc);

        // LVGL computes layout lazily; without this call the sizes and coordinates below could be
        // stale.
        lv_obj_update_layout(&mirror->base.obj);
        EXPECT_EQ(lv_obj_get_width(mirror->mirror_image), 144);
        EXPECT_EQ(lv_obj_get_height(mirror->mirror_image), 32);
        lv_area_t box, img;
        lv_obj_get_content_coords(&mirror->base.obj, &box);
        lv_obj_get_coords(mirror->mirror_image, &img);
        // Equal gaps on opposite sides mean that the image is centred in the content area.
        EXPECT_EQ(img.x1 - box.x1, box.x2 - img.x2);
        EXPECT_EQ(img.y1 - box.y1, box.y2 - img.y2);

        EXPECT_EQ(lv_display_get_event_count(front), events_before + 1);
        const uint32_t count = mirror->refresh_count;
        // The event is delivered synchronously, so the counter has already moved when this call
        // returns.
        lv_display_send_event(front, LV_EVENT_REFR_READY, nullptr);
        EXPECT_GE(mirror->refresh_count, count + 1);

        display_mirror_free(mirror);
        // The handler must go with the mirror, or the event sent next would reach freed memory.
        EXPECT_EQ(lv_display_get_event_count(front), events_before);
        // The front display goes on refreshing without the freed mirror.
        lv_display_send_event(front, LV_EVENT_REFR_READY, nullptr);
    });
}

} // namespace
