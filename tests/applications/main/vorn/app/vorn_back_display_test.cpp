// What the back display shows while the focus timer and the custom mode
// run: the timer card's header, the front frame mirrored at double size and
// the time row, probed in the back frame of each scene that shows the card;
// and the back menus' icons. With the real animated image and the
// generated assets, so the front display has a picture to mirror.
#include "back_frame_probe.h"
#include "vorn_app_fixture.h"

#include "gui_modules/menu.h"

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

namespace {

using namespace vorn_app_test;

template <class Base> class WithAssets : public Base {
  protected:
    void SetUp() override {
        Base::SetUp();
        for(const char* app : {"vorn", "custom"}) {
            const std::string dir = storage_test::host_path(std::string("/ext/apps_assets/") + app);
            std::filesystem::create_directories(dir);
            std::filesystem::copy(std::string(ORLUME_ASSETS_DIR "/apps_assets/") + app, dir,
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
        }
    }
    void TearDown() override {
        Base::TearDown();
        for(const char* app : {"vorn", "custom"})
            std::filesystem::remove_all(
                storage_test::host_path(std::string("/ext/apps_assets/") + app));
    }
};

using VornBackDisplayTest = WithAssets<VornAppTest>;
using CustomBackDisplayTest = WithAssets<CustomAppTest>;

// The timer card's picture once the back display mirrors the front frame
// it was drawn from (the mirror follows every second front refresh).
CardPicture card_picture_when_mirrored(TimerCard* card, const std::function<void()>& wait) {
    CardPicture pic = take_card_picture(card);
    for(int i = 0; i < 50 && pic.mirror_origin().first < 0; i++) {
        wait();
        pic = take_card_picture(card);
    }
    return pic;
}

// Pixels of the card's part that are not the card's white.
int marks(const CardPicture& pic, const Box& b) {
    int n = 0;
    for(int y = std::max(b.y1, 0); y <= std::min(b.y2, kBackH - 1); y++)
        for(int x = std::max(b.x1, 0); x <= std::min(b.x2, kBackMainW - 1); x++)
            n += pic.grey(x, y) != 255;
    return n;
}

// The card as a scene shows it: the header row above the doubled front
// frame, the time row below it; hidden parts keep their place, blank.
void expect_card(const CardPicture& pic, bool header, bool time, const char* scene) {
    SCOPED_TRACE(scene);
    ASSERT_TRUE(pic.front_lit()) << "nothing on the front display to mirror";
    const auto [ox, oy] = pic.mirror_origin();
    ASSERT_GE(ox, 0) << "the back display shows no front frame at double size";
    for(const Box& b : {pic.header_text, pic.left_image, pic.right_image}) {
        EXPECT_FALSE(b.empty());
        EXPECT_GE(b.y1, 0);
        EXPECT_LT(b.y2, oy) << "a header part is not above the mirror";
    }
    for(int i = 0; i < 2; i++) {
        const Box& b = i == 0 ? pic.time_text : pic.left_text;
        if(i == 0 && !time && b.empty())
            continue; // no time given yet: the label has no width
        EXPECT_FALSE(b.empty());
        EXPECT_GE(b.y1, oy + 2 * kFrontH) << "a time part is not below the mirror";
        EXPECT_LT(b.y2, kBackH);
    }
    EXPECT_LT(pic.left_image.x2, pic.header_text.x1);
    EXPECT_LT(pic.header_text.x2, pic.right_image.x1);
    if(time) {
        EXPECT_LT(pic.time_text.x2, pic.left_text.x1);
    }
    // "ACTIVE" and "LEFT" in black need a few dozen pixels each.
    EXPECT_EQ(pic.ink(pic.header_text) > 20, header) << "ink " << pic.ink(pic.header_text);
    EXPECT_EQ(marks(pic, pic.left_image) > 0, header);
    EXPECT_EQ(marks(pic, pic.right_image) > 0, header);
    EXPECT_EQ(pic.ink(pic.time_text) > 20, time) << "ink " << pic.ink(pic.time_text);
    EXPECT_EQ(pic.ink(pic.left_text) > 10, time) << "ink " << pic.ink(pic.left_text);
    // "LEFT" is in the font of "ACTIVE", capitals both: drawn whole, as high.
    if(header && time) {
        EXPECT_EQ(pic.ink_rows(pic.left_text), pic.ink_rows(pic.header_text));
    }
    if(time) {
        EXPECT_TRUE(std::regex_match(pic.time, std::regex("[0-9]{2}:[0-9]{2}"))) << pic.time;
    }
}

TEST_F(VornBackDisplayTest, TheTimerCardShowsHeaderMirrorAndTimeInEachScene) {
    write_settings("interval", false);
    start_app();
    TimerCard* card = app_thread_.service()->frame.timer_card;
    const auto wait = [this] { advance_ms(20); };
    key(InputKeyOk);
    ASSERT_EQ(scene(), VornAppSceneIdOverview);
    advance_ms(300);
    expect_card(card_picture_when_mirrored(card, wait), false, false, "Overview");

    advance_ms(2000);
    ASSERT_EQ(scene(), VornAppSceneIdTimer);
    advance_ms(1500);
    expect_card(card_picture_when_mirrored(card, wait), true, true, "Timer");

    // The work interval ends; the progress screen, then the next one.
    for(int i = 0; i < 300 && scene() != VornAppSceneIdProgress; i++)
        advance_ms(100);
    ASSERT_EQ(scene(), VornAppSceneIdProgress);
    advance_ms(300);
    expect_card(card_picture_when_mirrored(card, wait), false, false, "Progress");
    for(int i = 0; i < 300 && scene() != VornAppSceneIdNext; i++)
        advance_ms(100);
    ASSERT_EQ(scene(), VornAppSceneIdNext);
    advance_ms(300);
    expect_card(card_picture_when_mirrored(card, wait), false, false, "Next");
}

TEST_F(CustomBackDisplayTest, TheTimerCardShowsHeaderAndMirrorWhileWorking) {
    start_custom();
    key(InputKeyOk); // START
    ASSERT_EQ(custom_scene(), CustomAppSceneIdTimer);
    advance_ms(1000);
    expect_card(
        card_picture_when_mirrored(custom_.service()->frame.timer_card, [this] { advance_ms(20); }),
        true, false, "custom Timer");
    stop_custom();
}

// The grey levels the back display shows inside each menu icon's box, the
// focused item's first.
std::vector<std::set<uint8_t>> menu_icon_greys() {
    Gui* gui = static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    gui_lock(gui);
    std::vector<Box> boxes;
    std::vector<bool> focused;
    std::vector<lv_obj_t*> todo{
        lv_display_get_screen_active(gui_display_get_lvgl(gui, GuiDisplayIdBack))};
    while(!todo.empty()) {
        lv_obj_t* o = todo.back();
        todo.pop_back();
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN))
            continue;
        if(lv_obj_check_type(o, &menu_icon_lvgl_class)) {
            boxes.push_back(box_of(o));
            focused.push_back(lv_obj_has_state(o, LV_STATE_FOCUSED));
        }
        for(uint32_t i = 0; i < lv_obj_get_child_count(o); i++)
            todo.push_back(lv_obj_get_child(o, int32_t(i)));
    }
    const uint8_t* back = gui_display_get_frame_buffer(gui, GuiDisplayIdBack);
    std::vector<std::set<uint8_t>> out;
    for(size_t i = 0; i < boxes.size(); i++) {
        std::set<uint8_t> greys;
        for(int y = std::max(boxes[i].y1, 0); y <= std::min(boxes[i].y2, kBackH - 1); y++)
            for(int x = std::max(boxes[i].x1, 0); x <= std::min(boxes[i].x2, kBackMainW - 1); x++)
                greys.insert(back[y * kBackW + x]);
        out.insert(focused[i] ? out.begin() : out.end(), greys);
    }
    gui_unlock(gui);
    mivo_record_close(RECORD_GUI);
    return out;
}

// The back menus recolour their icons (grey, black on the focused white
// row): what shows must be the icon's shape on the row, not a square.
void expect_readable_menu_icons(const char* where) {
    SCOPED_TRACE(where);
    const std::vector<std::set<uint8_t>> icons = menu_icon_greys();
    ASSERT_EQ(icons.size(), 2U) << "START and SETUP";
    EXPECT_EQ(icons[0], (std::set<uint8_t>{0x00, 0xFF})) << "focused: black shape on white";
    EXPECT_EQ(icons[1], (std::set<uint8_t>{0x00, 0xAA})) << "grey shape on black";
}

TEST_F(VornBackDisplayTest, StartMenuIconsShowTheirShape) {
    write_settings("simple", false);
    start_app();
    advance_ms(500);
    ASSERT_EQ(scene(), VornAppSceneIdStart);
    expect_readable_menu_icons("vorn");
}

TEST_F(CustomBackDisplayTest, StartMenuIconsShowTheirShape) {
    start_custom();
    advance_ms(500);
    ASSERT_EQ(custom_scene(), CustomAppSceneIdStart);
    expect_readable_menu_icons("custom");
    stop_custom();
}

} // namespace
