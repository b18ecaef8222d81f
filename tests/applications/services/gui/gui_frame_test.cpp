// Frames handed to the display services: whole, in their byte order, with
// Main on the back display clipped off the status column.
#include "gui_test_env.h"

#include "core/core.h"

using gui_test::Frame;
using mivo_test::run_in_thread;

namespace {

// The expected sizes are spelled out here, so a change of the GUI's own dimensions shows up as a
// failure. A front frame has three bytes per pixel, 72 * 16 * 3 = 3456, and a back frame one, 160
// * 80 = 12800.
constexpr int front_w = 72, front_h = 16, back_w = 160, back_h = 80;

// Gives the root of a layer as the LVGL object it is, so that the cases can hang plain LVGL
// objects below it and compare it with LVGL's own layers.
lv_obj_t* root(Gui* gui, GuiLayerId layer, GuiDisplayId display) {
    return reinterpret_cast<lv_obj_t*>(
        gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
}

// Call with the GUI lock held, as it changes the object tree that the GUI draws from. The opacity
// must be set because a background is transparent by default in LVGL, and the colour alone would
// not show.
lv_obj_t* box(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* obj = lv_obj_create(parent);
    lv_obj_set_pos(obj, x, y);
    lv_obj_set_size(obj, w, h);
    lv_obj_set_style_bg_color(obj, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    return obj;
}

// A single blue pixel at x = 1 tells the byte order: it takes up bytes 3 to 5, and red first would
// put 0xFF in byte 5. The neighbours checked are pixels 0 and 2 of the same row and, at byte 72 *
// 3 + 3 = 219, pixel (1, 1) right below.
TEST(GuiFrameTest, FrontFrameIsWholeInBlueGreenRedOrder) {
    Gui* gui = gui_test::start();
    lv_obj_t* obj = nullptr;
    run_in_thread([gui, &obj] {
        gui_lock(gui);
        obj = box(root(gui, GuiLayerIdMain, GuiDisplayIdFront), 1, 0, 1, 1, 0x0000FF);
        gui_unlock(gui);
        return 0;
    });
    Frame f =
        gui_test::wait_frame(GuiDisplayIdFront, [](const Frame& f) { return f.bytes[3] == 0xFF; });
    // After a time-out the frame comes back without bytes, so this check has to end the case
    // before the bytes are indexed.
    ASSERT_EQ(f.bytes.size(), size_t(front_w * front_h * 3));
    // The service gets the GUI's own buffer, not a copy of it.
    EXPECT_EQ(f.source, gui_display_get_frame_buffer(gui, GuiDisplayIdFront));
    EXPECT_TRUE(f.under_lock);
    // Pixel (1, 0) blue: B first.
    EXPECT_EQ(f.bytes[3], 0xFF);
    EXPECT_EQ(f.bytes[4], 0x00);
    EXPECT_EQ(f.bytes[5], 0x00);
    // Its neighbours stay black.
    for(int i : {0, 1, 2, 6, 7, 8, front_w * 3 + 3})
        EXPECT_EQ(f.bytes[i], 0) << i;
    // The GUI runs on for the whole process, so a box left behind would show in the frames of
    // later cases.
    run_in_thread([gui, obj] {
        gui_lock(gui);
        lv_obj_delete(obj);
        gui_unlock(gui);
        return 0;
    });
}

// The box asks for all 160 columns, but Main's root ends after column 147. Columns 148 to 159
// belong to the status column and must stay black in each row.
TEST(GuiFrameTest, BackMainNeverDrawsIntoTheStatusColumn) {
    Gui* gui = gui_test::start();
    lv_obj_t* main_obj = nullptr;
    run_in_thread([gui, &main_obj] {
        gui_lock(gui);
        // Wider than the Main root: the overflow is clipped.
        main_obj = box(root(gui, GuiLayerIdMain, GuiDisplayIdBack), 0, 0, back_w, back_h, 0xFFFFFF);
        gui_unlock(gui);
        return 0;
    });
    Frame f =
        gui_test::wait_frame(GuiDisplayIdBack, [](const Frame& f) { return f.bytes[0] == 0xFF; });
    ASSERT_EQ(f.bytes.size(), size_t(back_w * back_h));
    EXPECT_EQ(f.source, gui_display_get_frame_buffer(gui, GuiDisplayIdBack));
    EXPECT_TRUE(f.under_lock);
    for(int y = 0; y < back_h; y++) {
        // Column 147 is the last one of Main; checking it proves that the clipping does not start
        // too early.
        EXPECT_EQ(f.bytes[y * back_w + 147], 0xFF) << "row " << y;
        for(int x = 148; x < back_w; x++)
            ASSERT_EQ(f.bytes[y * back_w + x], 0) << "x " << x << " y " << y;
    }
    // The Top layer covers the whole display.
    lv_obj_t* top_obj = nullptr;
    run_in_thread([gui, &top_obj] {
        gui_lock(gui);
        // The box spans x 150 to 159 and y 70 to 79, inside the columns closed to Main, and ends
        // in the display's last pixel.
        top_obj = box(root(gui, GuiLayerIdTop, GuiDisplayIdBack), 150, 70, 10, 10, 0xFFFFFF);
        gui_unlock(gui);
        return 0;
    });
    // The last byte, 80 * 160 - 1 = 12799, was black while only Main was drawn, so the earlier
    // frames cannot satisfy this wait.
    f = gui_test::wait_frame(GuiDisplayIdBack,
                             [](const Frame& f) { return f.bytes[back_h * back_w - 1] == 0xFF; });
    // The lower left corner of the box is lit, while the pixel at the same x in row 69, just above
    // the box, is still black.
    EXPECT_EQ(f.bytes[79 * back_w + 150], 0xFF);
    EXPECT_EQ(f.bytes[69 * back_w + 150], 0x00);
    run_in_thread([gui, main_obj, top_obj] {
        gui_lock(gui);
        lv_obj_delete(main_obj);
        lv_obj_delete(top_obj);
        gui_unlock(gui);
        return 0;
    });
}

TEST(GuiFrameTest, LayerRootsAreFixedAndNotScrollable) {
    Gui* gui = gui_test::start();
    run_in_thread([gui] {
        gui_lock(gui);
        for(int l = 0; l < GuiLayerIdMax; l++)
            for(int d = 0; d < GuiDisplayIdMax; d++) {
                lv_obj_t* r = root(gui, GuiLayerId(l), GuiDisplayId(d));
                EXPECT_NE(r, nullptr);
                EXPECT_FALSE(lv_obj_has_flag(r, LV_OBJ_FLAG_SCROLLABLE)) << l << "," << d;
            }
        lv_obj_t* back_main = root(gui, GuiLayerIdMain, GuiDisplayIdBack);
        // LVGL computes sizes and positions lazily; without this the getters below could return
        // values from before the layout.
        lv_obj_update_layout(back_main);
        EXPECT_EQ(lv_obj_get_width(back_main), back_w - 12);
        EXPECT_EQ(lv_obj_get_height(back_main), back_h);
        EXPECT_EQ(lv_obj_get_x(back_main), 0);
        EXPECT_EQ(lv_obj_get_y(back_main), 0);
        lv_display_t* front = lv_obj_get_display(root(gui, GuiLayerIdMain, GuiDisplayIdFront));
        // On the front display the layers are LVGL's own screen and built-in layers, so their
        // stacking order comes from LVGL.
        EXPECT_EQ(root(gui, GuiLayerIdMain, GuiDisplayIdFront),
                  lv_display_get_screen_active(front));
        EXPECT_EQ(root(gui, GuiLayerIdSystem, GuiDisplayIdFront), lv_display_get_layer_sys(front));
        EXPECT_EQ(root(gui, GuiLayerIdTop, GuiDisplayIdFront), lv_display_get_layer_top(front));
        EXPECT_EQ(root(gui, GuiLayerIdBottom, GuiDisplayIdFront),
                  lv_display_get_layer_bottom(front));
        EXPECT_EQ(lv_display_get_color_format(front), LV_COLOR_FORMAT_RGB888);
        EXPECT_EQ(lv_display_get_horizontal_resolution(front), front_w);
        EXPECT_EQ(lv_display_get_vertical_resolution(front), front_h);
        lv_display_t* back = lv_obj_get_display(back_main);
        EXPECT_EQ(lv_display_get_color_format(back), LV_COLOR_FORMAT_L8);
        // Main on the back display is a child of the screen instead of the screen itself, which is
        // what lets it be 12 pixels narrower than the display.
        EXPECT_EQ(lv_obj_get_parent(back_main), lv_display_get_screen_active(back));
        gui_unlock(gui);
        return 0;
    });
}

} // namespace
