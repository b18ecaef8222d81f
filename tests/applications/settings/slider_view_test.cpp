// The slider view: steps within the range, the arrows at the ends, the
// level images, the value text and its callback.
#include "sound_settings/slider_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets a newly started LVGL with a slider of 0 to 100 in steps of 5. The tests call the
// slider's functions and then read its LVGL objects directly, all on the test's own thread, so
// results can be checked without waiting.
class SliderViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        slider = slider_view_alloc(root);
        slider_view_set_range(slider, 0, 100);
        slider_view_set_step(slider, 5);
        slider_view_set_suffix(slider, "%");
        // Added with the higher level first, so index 0 is on.bin and index 1 is off.bin; shown()
        // counts on that order.
        slider_view_add_level_image(slider, 1, "T:/on.bin");
        slider_view_add_level_image(slider, 0, "T:/off.bin");
        slider_view_set_callback(slider, record, &values);
    }
    void TearDown() override {
        // The slider goes first, since its LVGL objects cannot be deleted once lv_deinit has run.
        slider_view_free(slider);
        lv_deinit();
    }
    static void record(int32_t value, void* context) {
        static_cast<std::vector<int32_t>*>(context)->push_back(value);
    }
    // Returns what the slider's input handler returns: true when it took the key, false when it
    // leaves it to others.
    bool press(InputKey key, InputType type = InputTypeShort) {
        InputEvent event = {};
        event.key = key;
        event.type = type;
        return widget_input(&slider->base, &event);
    }
    std::string text() {
        return lv_label_get_text(slider->value_label);
    }
    bool disabled(lv_obj_t* arrow) {
        return (lv_obj_get_state(arrow) & LV_STATE_DISABLED) != 0;
    }
    bool shown(size_t image) {
        return !lv_obj_has_flag(slider->level_images[image].image, LV_OBJ_FLAG_HIDDEN);
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    SliderView* slider = nullptr;
    std::vector<int32_t> values;
};

TEST_F(SliderViewTest, UpAndDownStepAndReportEachNewValue) {
    // Setting the value from code is not reported: the 50 set here is missing at the head of the
    // expected list.
    slider_view_set_value(slider, 50);
    EXPECT_TRUE(press(InputKeyUp));
    EXPECT_TRUE(press(InputKeyDown));
    EXPECT_TRUE(press(InputKeyDown));
    EXPECT_EQ(values, (std::vector<int32_t>{55, 50, 45}));
    EXPECT_EQ(text(), "45%");
    EXPECT_EQ(lv_bar_get_value(slider->bar), 45);
}

TEST_F(SliderViewTest, OtherKeysAndPressTypesAreLeftToOthers) {
    slider_view_set_value(slider, 50);
    EXPECT_FALSE(press(InputKeyOk));
    EXPECT_FALSE(press(InputKeyUp, InputTypePress));
    EXPECT_FALSE(press(InputKeyDown, InputTypeLong));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(slider_view_get_value(slider), 50);
}

TEST_F(SliderViewTest, AtTheLimitsNothingChangesAndTheArrowIsDisabled) {
    slider_view_set_value(slider, 100);
    EXPECT_FALSE(press(InputKeyUp));
    EXPECT_TRUE(disabled(slider->right_arrow_label));
    EXPECT_FALSE(disabled(slider->left_arrow_label));
    slider_view_set_value(slider, 0);
    EXPECT_FALSE(press(InputKeyDown));
    EXPECT_TRUE(disabled(slider->left_arrow_label));
    EXPECT_FALSE(disabled(slider->right_arrow_label));
    EXPECT_TRUE(values.empty());
}

TEST_F(SliderViewTest, StepsStopAtTheEndsOfARangeThatIsNoMultipleOfTheStep) {
    slider_view_set_range(slider, 0, 12);
    slider_view_set_value(slider, 10);
    // 10 + 5 would be 15 and is cut to 12; below, 3 - 5 would be -2 and is cut to 0. A shortened
    // step is still a change, so it is taken and reported.
    EXPECT_TRUE(press(InputKeyUp));
    slider_view_set_value(slider, 3);
    EXPECT_TRUE(press(InputKeyDown));
    EXPECT_EQ(values, (std::vector<int32_t>{12, 0}));
}

TEST_F(SliderViewTest, SpeakerOffShowsOnlyAtZero) {
    slider_view_set_value(slider, 0);
    EXPECT_FALSE(shown(0));
    EXPECT_TRUE(shown(1));
    EXPECT_TRUE(press(InputKeyUp));
    EXPECT_TRUE(shown(0));
    EXPECT_FALSE(shown(1));
}

TEST_F(SliderViewTest, ValuesAreClampedAndTheSuffixIsOptional) {
    slider_view_set_value(slider, 250);
    EXPECT_EQ(text(), "100%");
    slider_view_set_value(slider, -4);
    EXPECT_EQ(text(), "0%");
    slider_view_set_suffix(slider, nullptr);
    EXPECT_EQ(text(), "0");
    // 70 fits 0 to 100, but narrowing the range to 60 must pull the value down and rewrite the
    // text at once.
    slider_view_set_value(slider, 70);
    slider_view_set_range(slider, 0, 60);
    EXPECT_EQ(text(), "60");
}

using SliderViewDeathTest = SliderViewTest;

// EXPECT_DEATH runs its statement in a child process, so the slider here stays usable for the next
// line and for TearDown.
TEST_F(SliderViewDeathTest, MisuseHalts) {
    EXPECT_DEATH(slider_view_set_range(slider, 10, 5), "");
    EXPECT_DEATH(slider_view_set_step(slider, 0), "");
    EXPECT_DEATH(slider_view_add_level_image(slider, 3, nullptr), "");
}

} // namespace
