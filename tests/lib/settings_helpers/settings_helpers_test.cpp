// Settings helpers: the descriptor and its describe rows, and the status
// view (its children, texts, and the icon read again on every set).
#include "settings_helpers/settings_app_descriptor.h"
#include "settings_helpers/status_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/check.h"

namespace {

std::string str(const MivoString* s) {
    return mivo_string_get_cstr(s);
}

// Two settings applications as the menu sees them: one with a current value,
// one without.
void describe_brightness(SettingsAppDescriptor* d) {
    // Sets all five strings, including the current value in menu_extra, which gives a later row
    // something to inherit by mistake.
    mivo_string_set_str(d->front_title, "Bright");
    mivo_string_set_str(d->back_title, "Brightness");
    mivo_string_set_str(d->menu_extra, "80%");
    mivo_string_set_str(d->front_icon, "/ext/apps_assets/settings/bright_f.bin");
    mivo_string_set_str(d->back_icon, "/ext/apps_assets/settings/bright_b.bin");
}
// The order is front title, back title, front icon, back icon. The two titles differ in case so
// that a swap would be noticed.
constexpr SettingsAppLook kAboutLook = {"About", "ABOUT", "/ext/apps_assets/settings/about_f.bin",
                                        "/ext/apps_assets/settings/about_b.bin"};
void describe_about(SettingsAppDescriptor* d) {
    // Leaves menu_extra alone, so an empty value for this row has to come from whoever prepared
    // the descriptor.
    settings_app_descriptor_fill(d, &kAboutLook);
}
// Brightness stands first on purpose: its "80%" is what would leak into the row after it.
const SettingsAppDescribeRow kRows[] = {{"brightness_settings", describe_brightness},
                                        {"about", describe_about}};

TEST(SettingsAppDescriptorTest, StartsEmptyAndResetKeepsTheStrings) {
    SettingsAppDescriptor* d = settings_app_descriptor_alloc();
    for(MivoString* s : {d->front_title, d->back_title, d->menu_extra, d->front_icon, d->back_icon})
        EXPECT_EQ(str(s), "");
    describe_brightness(d);
    // The pointer is kept to show that a reset empties the strings in place. Code that holds one
    // of them across a reset can go on using it.
    MivoString* extra = d->menu_extra;
    settings_app_descriptor_reset(d);
    EXPECT_EQ(d->menu_extra, extra);
    for(MivoString* s : {d->front_title, d->back_title, d->menu_extra, d->front_icon, d->back_icon})
        EXPECT_EQ(str(s), "");
    settings_app_descriptor_free(d);
}

// Read without starting anything, one descriptor for all rows in order: a
// value of the previous row never shows.
TEST(SettingsAppDescriptorTest, RowsAreDescribedInTurnWithoutLeftovers) {
    SettingsAppDescriptor* d = settings_app_descriptor_alloc();
    std::vector<std::string> extras;
    std::vector<std::string> titles;
    for(const SettingsAppDescribeRow& row : kRows) {
        // Describing has to empty the descriptor before it calls the row's function. Without that,
        // the second round would still find "80%" in menu_extra, since the about row does not
        // write there.
        settings_app_descriptor_describe(d, &row);
        extras.push_back(str(d->menu_extra));
        titles.push_back(str(d->back_title));
    }
    EXPECT_EQ(extras, (std::vector<std::string>{"80%", ""}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Brightness", "ABOUT"}));
    settings_app_descriptor_free(d);
}

// The fixed texts land each in its own string; the current value is the
// application's own and stays as it was.
TEST(SettingsAppDescriptorTest, FillSetsTheFourFixedTextsOnly) {
    SettingsAppDescriptor* d = settings_app_descriptor_alloc();
    // Given a value beforehand, so that a fill which cleared or overwrote it would be seen below.
    mivo_string_set_str(d->menu_extra, "42%");
    settings_app_descriptor_fill(d, &kAboutLook);
    EXPECT_EQ(str(d->front_title), "About");
    EXPECT_EQ(str(d->back_title), "ABOUT");
    EXPECT_EQ(str(d->front_icon), "/ext/apps_assets/settings/about_f.bin");
    EXPECT_EQ(str(d->back_icon), "/ext/apps_assets/settings/about_b.bin");
    EXPECT_EQ(str(d->menu_extra), "42%");
    settings_app_descriptor_free(d);
}

TEST(SettingsAppDescriptorTest, FillWithoutADescriptorOrATextHalts) {
    // A halt ends the process with this exit code. EXPECT_EXIT runs its statement in a child
    // process, so the descriptor here stays whole and is still freed at the end.
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    SettingsAppDescriptor* d = settings_app_descriptor_alloc();
    // Three texts are present and the last is missing, so checking just the first ones would not
    // be enough.
    const SettingsAppLook no_icon = {"A", "B", "/x.bin", nullptr};
    EXPECT_EXIT(settings_app_descriptor_fill(nullptr, &kAboutLook), halts, "");
    EXPECT_EXIT(settings_app_descriptor_fill(d, nullptr), halts, "");
    EXPECT_EXIT(settings_app_descriptor_fill(d, &no_icon), halts, "");
    settings_app_descriptor_free(d);
}

// An in-memory drive that counts its opens: 2 x 1 L8 image.
struct CountingDrive {
    lv_fs_drv_t drv;
    int opens = 0;
    std::string bytes;
};
// A global, because the callbacks below are plain function pointers that capture nothing and reach
// the drive by name. LVGL also keeps the pointer to drv after registration, so it must outlive the
// tests.
CountingDrive drive;
// Read position of one open file. The open callback allocates it and the close callback deletes
// it, so every successful open needs its close.
struct OpenFile {
    size_t pos;
};

void register_drive() {
    // The length 14 is passed because the bytes contain zeros; built as a plain C string it would
    // stop after the second byte.
    drive.bytes = std::string("\x19\x06\x00\x00\x02\x00\x01\x00\x02\x00\x00\x00\x10\xF0", 14);
    lv_fs_drv_init(&drive.drv);
    drive.drv.letter = 'T';
    drive.drv.open_cb = [](lv_fs_drv_t*, const char* path, lv_fs_mode_t) -> void* {
        // LVGL takes off the drive letter and the colon, so "T:/icon.bin" arrives here as
        // "/icon.bin". Other paths return null and are not counted.
        if(std::strcmp(path, "/icon.bin") != 0)
            return nullptr;
        drive.opens++;
        return new OpenFile{0};
    };
    drive.drv.close_cb = [](lv_fs_drv_t*, void* f) {
        delete static_cast<OpenFile*>(f);
        return LV_FS_RES_OK;
    };
    drive.drv.read_cb = [](lv_fs_drv_t*, void* f, void* buf, uint32_t btr, uint32_t* br) {
        auto* file = static_cast<OpenFile*>(f);
        // A read near the end is cut to what is left: at position 12 of 14, a request for 64 bytes
        // gives 2. The result is still OK, and the caller learns the real amount from br.
        const size_t n = std::min<size_t>(btr, drive.bytes.size() - file->pos);
        std::memcpy(buf, drive.bytes.data() + file->pos, n);
        file->pos += n;
        *br = uint32_t(n);
        return LV_FS_RES_OK;
    };
    drive.drv.seek_cb = [](lv_fs_drv_t*, void* f, uint32_t pos, lv_fs_whence_t whence) {
        auto* file = static_cast<OpenFile*>(f);
        // The position is absolute, relative to the current one, or added to the file's size, in
        // that order.
        if(whence == LV_FS_SEEK_SET)
            file->pos = pos;
        else if(whence == LV_FS_SEEK_CUR)
            file->pos += pos;
        else
            file->pos = drive.bytes.size() + pos;
        return LV_FS_RES_OK;
    };
    drive.drv.tell_cb = [](lv_fs_drv_t*, void* f, uint32_t* pos) {
        *pos = uint32_t(static_cast<OpenFile*>(f)->pos);
        return LV_FS_RES_OK;
    };
    lv_fs_drv_register(&drive.drv);
}

// Builds an LVGL instance with one display and a status view for each test. The order in SetUp is
// fixed: lv_init before any other LVGL call, the display before its screen, and the root widget
// before the view placed in it.
class StatusViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lv_init();
        register_drive();
        // The drive outlives a single test, so its counter has to start again at zero for the
        // numbers to be exact.
        drive.opens = 0;
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        view = status_view_alloc(root);
    }
    void TearDown() override {
        // Shuts LVGL down as a whole, so the next SetUp can call lv_init afresh. The root and the
        // view are not freed one by one here.
        lv_deinit();
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    StatusView* view = nullptr;
};

TEST_F(StatusViewTest, ChildrenInOrderAndEmptyUntilSet) {
    lv_obj_t* obj = &view->base.obj;
    EXPECT_TRUE(lv_obj_check_type(obj, &status_view_lvgl_class));
    // ASSERT and not EXPECT, because the lookups by index below make sense only with three
    // children.
    ASSERT_EQ(lv_obj_get_child_count(obj), 3u);
    EXPECT_EQ(lv_obj_get_child(obj, 0), view->icon);
    EXPECT_EQ(lv_obj_get_child(obj, 1), view->header);
    EXPECT_EQ(lv_obj_get_child(obj, 2), view->additional_text);
    EXPECT_TRUE(lv_obj_check_type(view->icon, &status_view_icon_lvgl_class));
    EXPECT_TRUE(lv_obj_check_type(view->header, &status_view_header_lvgl_class));
    EXPECT_TRUE(lv_obj_check_type(view->additional_text, &status_view_additional_text_lvgl_class));
    EXPECT_EQ(lv_image_get_src(view->icon), nullptr);
    EXPECT_STREQ(lv_label_get_text(view->header), "");
    EXPECT_STREQ(lv_label_get_text(view->additional_text), "");
}

TEST_F(StatusViewTest, TextsAreCopied) {
    // An array that can be changed, not a literal: it is altered after the call, and a label that
    // had kept the pointer would then show "Xairing".
    char text[] = "Pairing";
    status_view_set_header(view, text);
    status_view_set_additional_text(view, "Hold Ok");
    text[0] = 'X';
    EXPECT_STREQ(lv_label_get_text(view->header), "Pairing");
    EXPECT_STREQ(lv_label_get_text(view->additional_text), "Hold Ok");
}

TEST_F(StatusViewTest, SameIconPathIsReadAgain) {
    status_view_set_icon(view, "T:/icon.bin");
    // Exactly one open per set is expected, so a second open of the file during a single call
    // would fail here as well.
    EXPECT_EQ(drive.opens, 1);
    status_view_set_icon(view, "T:/icon.bin");
    // A cached image, or a shortcut for an unchanged path, would leave this at 1 and go on showing
    // the old picture after the file has been replaced.
    EXPECT_EQ(drive.opens, 2);
    // The image keeps the path as its source, not a decoded buffer.
    EXPECT_STREQ(static_cast<const char*>(lv_image_get_src(view->icon)), "T:/icon.bin");
}

TEST_F(StatusViewTest, NullArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE);
    // Covers both kinds of null, a missing view and a missing text or path. Each call halts in a
    // child process, so the view is still usable for the next line.
    EXPECT_EXIT(status_view_set_icon(view, nullptr), halts, "");
    EXPECT_EXIT(status_view_set_header(nullptr, "x"), halts, "");
    EXPECT_EXIT(status_view_set_additional_text(view, nullptr), halts, "");
    EXPECT_EXIT(status_view_alloc(nullptr), halts, "");
}

} // namespace
