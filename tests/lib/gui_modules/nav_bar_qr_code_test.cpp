// Navigation bar breadcrumbs and header parts; QR code card.
#include <gtest/gtest.h>

#include <string>

#include "core/check.h"
#include "gui_modules/nav_bar.h"
#include "gui_modules/qr_code.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;

// Every test gets a new bar with no location pushed, so the breadcrumb texts below depend only on
// the pushes and pops in the test itself.
class NavBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        bar = nav_bar_alloc(root);
    }
    void TearDown() override {
        lv_deinit();
    }
    bool hidden(lv_obj_t* obj) {
        return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
    }
    // Returns the raw label text, including the colour markup, rather than what appears on screen.
    std::string crumbs() {
        return lv_label_get_text(bar->breadcrumbs_label);
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    NavBar* bar = nullptr;
};

TEST_F(NavBarTest, StartsWithEverythingHidden) {
    EXPECT_TRUE(lv_obj_check_type(&nav_bar_get_base(bar)->obj, &nav_bar_lvgl_class));
    EXPECT_TRUE(hidden(bar->header_image));
    EXPECT_TRUE(hidden(bar->header_label));
    EXPECT_TRUE(hidden(bar->breadcrumbs_label));
    // Recolouring has to be on for the label; otherwise the "#FFFFFF ... #" markup around the last
    // location would be drawn as ordinary text.
    EXPECT_TRUE(lv_label_get_recolor(bar->breadcrumbs_label));
    EXPECT_EQ(lv_obj_get_style_pad_column(&bar->base.obj, LV_PART_MAIN), 3);
    lv_color_t grey = lv_obj_get_style_text_color(bar->header_label, LV_PART_MAIN);
    EXPECT_EQ(grey.red, 0x77);
    EXPECT_EQ(grey.green, 0x77);
    EXPECT_EQ(grey.blue, 0x77);
}

// Each location follows a ">" and two spaces, and only the last is wrapped in white markup. The
// text is rebuilt on every change: after "Wi-Fi" is popped, "Network" becomes the last one and
// gains the markup it lacked before.
TEST_F(NavBarTest, BreadcrumbsShowTheLastLocationInWhite) {
    char first[] = "Settings";
    nav_bar_push_location(bar, first);
    EXPECT_EQ(crumbs(), ">  #FFFFFF Settings #");
    EXPECT_FALSE(hidden(bar->breadcrumbs_label));
    nav_bar_push_location(bar, "Network");
    nav_bar_push_location(bar, "Wi-Fi");
    EXPECT_EQ(crumbs(), ">  Settings  >  Network  >  #FFFFFF Wi-Fi #");
    nav_bar_pop_location(bar);
    EXPECT_EQ(crumbs(), ">  Settings  >  #FFFFFF Network #");
    nav_bar_pop_location(bar);
    // Removes "Settings", the only location left. With nothing to show, the label is hidden again,
    // as it was at the start.
    nav_bar_pop_location(bar);
    EXPECT_TRUE(hidden(bar->breadcrumbs_label));
}

TEST_F(NavBarTest, HeaderShownAndHidden) {
    static const uint8_t px[1] = {0x80};
    static const lv_image_dsc_t img = {
        .header =
            {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_L8, .w = 1, .h = 1, .stride = 1},
        .data_size = 1,
        .data = px,
    };
    nav_bar_set_header_image(bar, &img);
    nav_bar_set_header_text(bar, "Apps");
    EXPECT_FALSE(hidden(bar->header_image));
    EXPECT_FALSE(hidden(bar->header_label));
    EXPECT_STREQ(lv_label_get_text(bar->header_label), "Apps");
    // Null is a valid argument for the two header setters and hides the part.
    // nav_bar_push_location differs: there a null text halts.
    nav_bar_set_header_image(bar, nullptr);
    nav_bar_set_header_text(bar, nullptr);
    EXPECT_TRUE(hidden(bar->header_image));
    EXPECT_TRUE(hidden(bar->header_label));
}

TEST_F(NavBarTest, BadUseHalts) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    // No location has been pushed yet, so the pop has nothing to remove. Callers must keep pushes
    // and pops balanced.
    EXPECT_EXIT(nav_bar_pop_location(bar), halts, "");
    EXPECT_EXIT(nav_bar_push_location(bar, nullptr), halts, "");
    EXPECT_EXIT(nav_bar_alloc(nullptr), halts, "");
    EXPECT_EXIT(nav_bar_set_header_text(nullptr, "x"), halts, "");
}

using QRCodeTest = NavBarTest;

// Counts the pixels whose red channel is below half. Red alone is enough to tell dark modules from
// a light background. The canvas calls work on the QR object because lv_qrcode derives from
// lv_canvas.
int dark_pixels(lv_obj_t* qr) {
    lv_draw_buf_t* buf = lv_canvas_get_draw_buf(qr);
    int dark = 0;
    for(uint32_t y = 0; y < buf->header.h; y++)
        for(uint32_t x = 0; x < buf->header.w; x++)
            if(lv_canvas_get_px(qr, int32_t(x), int32_t(y)).red < 128)
                dark++;
    return dark;
}

TEST_F(QRCodeTest, EncodesFittingTextAndRefusesTheRest) {
    QRCode* qr = qr_code_alloc(root);
    EXPECT_TRUE(lv_obj_check_type(qr->qr_code, &qr_code_qr_lvgl_class));
    EXPECT_TRUE(lv_obj_has_class(qr->qr_code, &lv_qrcode_class));
    // The size is set before the data because the modules are scaled to fit the size in force when
    // the text is encoded.
    qr_code_set_size(qr, 50);
    ASSERT_TRUE(qr_code_set_data(qr, "http://192.168.1.20/"));
    EXPECT_GT(dark_pixels(qr->qr_code), 0);
    // Far more modules than 33 pixels can show.
    qr_code_set_size(qr, 33);
    // A QR code of version v has 17 + 4v modules a side, so 33 pixels reach version 4 at one pixel
    // per module. That holds 78 bytes at most, far below the 600 given here.
    EXPECT_FALSE(qr_code_set_data(qr, std::string(600, 'x').c_str()));
    // A refused text must leave the canvas without any dark pixel, so that neither the earlier
    // code nor half of a new one can be scanned.
    EXPECT_EQ(dark_pixels(qr->qr_code), 0);
    EXPECT_EXIT(qr_code_set_data(qr, nullptr), ::testing::ExitedWithCode(kHalt), "");
}

} // namespace
