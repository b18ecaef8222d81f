// The focus-timer widgets built on the animated image, against a recording
// double of it: which frames they ask for and when.
#include "gui_env.h"

#include "vorn_widgets/anim_menu.h"
#include "vorn_widgets/timer_bar.h"
#include "vorn_widgets/timer_indicator.h"
#include "vorn_widgets/transition_overlay.h"

#include <gtest/gtest.h>

#include <string>

using gui_test::with_gui;

namespace {

// Feeds keys, progress values, states and presets to the focus-timer widgets and reads back the
// paths, frame ranges and play flag kept by the animated image double. As the double plays
// nothing, a waiting range stays waiting, and the end of a transition is produced by calling the
// animation's completed callback by hand. Each body runs inside with_gui on newly allocated
// widgets. LVGL animations are looked up by the variable they drive: the widget's object for the
// indicator, the overlay itself for the overlay.
InputEvent short_key(InputKey key) {
    return InputEvent{key, InputTypeShort, 0, 1};
}

// Counts the calls and keeps the last index. It starts at 99, which is no menu item, so a callback
// that never ran cannot pass for a choice of item 0.
struct Chosen {
    int calls = 0;
    uint32_t index = 99;
    static void callback(uint32_t index, void* context) {
        auto* self = static_cast<Chosen*>(context);
        self->calls++;
        self->index = index;
    }
};

TEST(AnimMenuWidgetTest, KeysWalkTheTwoItemsThroughTheirFrameRanges) {
    with_gui([](Gui*, Widget* root) {
        AnimMenu* menu = anim_menu_alloc(root);
        Chosen chosen;
        anim_menu_set_callback(menu, Chosen::callback, &chosen);
        // With 120 loop frames and 10 transition frames per item, item 0 loops over 0 to 119 and
        // leaves through 120 to 129; item 1 loops over 130 to 249 and leaves through 250 to 259.
        ASSERT_TRUE(anim_menu_set_source(menu, "/ext/menu.anim", 120, 10));
        EXPECT_EQ(menu->base.current_range.begin_idx, 0U);
        EXPECT_EQ(menu->base.current_range.end_idx, 119U);
        EXPECT_TRUE(menu->base.current_range.loop);

        struct Step {
            InputKey key;
            bool consumed;
            uint32_t current_idx;
            uint32_t begin, end; // range now playing
            bool waiting;
            uint32_t wait_begin, wait_end;
        };
        // The rows build on each other, each starting from the selection and ranges the one before
        // left. A key at the end of the list is consumed but asks for no new range, so the third
        // row still shows the second row's ranges.
        const Step steps[] = {
            {InputKeyDown, true, 0, 0, 119, false, 0, 0},     // already on the first item
            {InputKeyUp, true, 1, 120, 129, true, 130, 249},  // item 0's transition, then item 1
            {InputKeyUp, true, 1, 120, 129, true, 130, 249},  // already on the last item
            {InputKeyDown, true, 0, 250, 259, true, 0, 119},  // item 1's transition, then item 0
            {InputKeyLeft, false, 0, 250, 259, true, 0, 119}, // not a menu key
        };
        for(const Step& s : steps) {
            SCOPED_TRACE(static_cast<int>(s.key));
            const InputEvent event = short_key(s.key);
            EXPECT_EQ(widget_input(&menu->base.base, &event), s.consumed);
            EXPECT_EQ(menu->current_idx, s.current_idx);
            EXPECT_EQ(menu->base.current_range.begin_idx, s.begin);
            EXPECT_EQ(menu->base.current_range.end_idx, s.end);
            EXPECT_EQ(menu->base.has_waiting_range, s.waiting);
            // Rows without a waiting range carry zeros as filler, which are not compared.
            if(s.waiting) {
                EXPECT_EQ(menu->base.waiting_range.begin_idx, s.wait_begin);
                EXPECT_EQ(menu->base.waiting_range.end_idx, s.wait_end);
                EXPECT_TRUE(menu->base.waiting_range.loop);
            }
        }
        // The walk ended on item 0, so that is the index Start has to report.
        const InputEvent start = short_key(InputKeyStart);
        EXPECT_TRUE(widget_input(&menu->base.base, &start));
        EXPECT_EQ(chosen.calls, 1);
        EXPECT_EQ(chosen.index, 0U);
        // Only the short press chooses: a held OK is not consumed and the call count stays at 1.
        const InputEvent long_ok{InputKeyOk, InputTypeLong, 0, 2};
        EXPECT_FALSE(widget_input(&menu->base.base, &long_ok));
        EXPECT_EQ(chosen.calls, 1);
        lv_obj_delete(&menu->base.base.obj);
    });
}

TEST(AnimMenuWidgetTest, MissingFileStillMovesTheSelection) {
    with_gui([](Gui*, Widget* root) {
        AnimMenu* menu = anim_menu_alloc(root);
        // The double reports a path containing "NULL_" as not loaded. The selection must then
        // still move from 0 to 1, but no transition may be queued.
        EXPECT_FALSE(anim_menu_set_source(menu, "/ext/NULL_menu.anim", 120, 10));
        const InputEvent up = short_key(InputKeyUp);
        EXPECT_TRUE(widget_input(&menu->base.base, &up));
        EXPECT_EQ(menu->current_idx, 1U);
        EXPECT_FALSE(menu->base.has_waiting_range);
        // Chosen without a callback: consumed all the same.
        const InputEvent ok = short_key(InputKeyOk);
        EXPECT_TRUE(widget_input(&menu->base.base, &ok));
        lv_obj_delete(&menu->base.base.obj);
    });
}

TEST(TimerBarWidgetTest, SameOffsetMovesNothingButReplaysTheFrames) {
    with_gui([](Gui*, Widget* root) {
        TimerBar* bar = timer_bar_alloc(root);
        const TimerBarPreset preset = {"/ext/bar.anim", {40, 59, 0, 255}};
        timer_bar_set_preset(bar, &preset);
        EXPECT_EQ(bar->bar->frame_rate, 0U) << "stopped after loading";
        lv_obj_t* strip = &anim_image_get_base(bar->bar)->obj;

        struct Step {
            float progress;
            int32_t x;
        };
        // The strip travels 70 pixels, from -70 to 0. Progress 0.25 works out at -52.5 and 0.251
        // at -52.43, and both land on -52, which gives the step where the position does not
        // change.
        for(const Step& s : {Step{0.0f, -70}, Step{0.25f, -52}, Step{0.251f, -52}, Step{1.0f, 0}}) {
            SCOPED_TRACE(s.progress);
            // Plants a wrong frame and a stopped state before each call, so the values checked
            // below can only come from this call.
            bar->bar->current_idx = 42;
            bar->bar->frame_rate = 0;
            timer_bar_set_value(bar, s.progress);
            // LVGL works out positions during layout, so without this the x read next could be the
            // old one.
            lv_obj_update_layout(&bar->base.obj);
            EXPECT_EQ(lv_obj_get_x(strip), s.x);
            EXPECT_EQ(bar->bar->current_range.begin_idx, 0U);
            EXPECT_EQ(bar->bar->current_range.end_idx, 59U);
            EXPECT_FALSE(bar->bar->current_range.loop);
            EXPECT_EQ(bar->bar->current_idx, 0U) << "replayed from its first frame";
            EXPECT_EQ(bar->bar->frame_rate, 1U);
        }
        timer_bar_free(bar);
    });
}

TEST(TimerIndicatorWidgetTest, BigWorkShrinksThroughTheTransitionOthersSwitchAtOnce) {
    with_gui([](Gui*, Widget* root) {
        TimerIndicator* indicator = timer_indicator_alloc(root);
        // Before the first state is set the indicator holds the Max value, which stands for none.
        EXPECT_EQ(indicator->state, TimerIndicatorStateMax);
        // The double opens no files, so these short names only mark which source was picked.
        const TimerIndicatorAnimSources sources = {{"w", "r", "wb", "rb"}, {"t"}};
        timer_indicator_set_anim_sources(indicator, &sources);
        lv_obj_t* obj = &indicator->base.base.obj;

        timer_indicator_set_state(indicator, TimerIndicatorStateRest);
        EXPECT_STREQ(indicator->base.file_path, "r");
        EXPECT_TRUE(indicator->base.current_range.loop);
        // A null callback makes LVGL match any animation on the object; finding none shows that
        // the switch was immediate.
        EXPECT_EQ(lv_anim_get(obj, nullptr), nullptr);

        timer_indicator_set_state(indicator, TimerIndicatorStateWorkBig);
        EXPECT_STREQ(indicator->base.file_path, "wb");
        // Leaving big work for normal work is the one change here that goes through the transition
        // source. It plays once instead of looping, while the object shrinks from 70 to 40 over
        // 666 ms.
        timer_indicator_set_state(indicator, TimerIndicatorStateWork);
        EXPECT_STREQ(indicator->base.file_path, "t");
        EXPECT_FALSE(indicator->base.current_range.loop);
        lv_anim_t* shrink = lv_anim_get(obj, nullptr);
        ASSERT_NE(shrink, nullptr);
        EXPECT_EQ(shrink->start_value, 70);
        EXPECT_EQ(shrink->end_value, 40);
        EXPECT_EQ(lv_anim_get_time(shrink), 666U);

        // A new state before the shrink ends wins over it.
        timer_indicator_set_state(indicator, TimerIndicatorStateRest);
        EXPECT_STREQ(indicator->base.file_path, "r");
        // The shrink has to be removed, not just ignored, or it would go on changing the object in
        // its new state.
        EXPECT_EQ(lv_anim_get(obj, nullptr), nullptr);
        lv_obj_delete(obj);
    });
}

TEST(TransitionOverlayWidgetTest, StartWithoutShowDoesNothingAndShowFreezes) {
    with_gui([](Gui*, Widget* root) {
        TransitionOverlay* overlay = transition_overlay_alloc(root);
        lv_obj_t* obj = &overlay->base.obj;
        // The two durations are both 200; the payload is a colour because the type is Color.
        const TransitionOverlayPreset color = {TransitionOverlayTypeColor,
                                               TransitionOverlayBlendModeNormal,
                                               {200, 200},
                                               TransitionOverlayEffectNone,
                                               {.color = {0, 0, 0, 255}}};
        transition_overlay_set_preset(overlay, &color);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        // Starting has an effect only after a show, so here the overlay must stay hidden and no
        // animation may appear.
        transition_overlay_start(overlay);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        EXPECT_EQ(lv_anim_get(overlay, nullptr), nullptr);

        transition_overlay_show(overlay);
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN));
        // Showing reveals the overlay, but its colour layer stays hidden until the start.
        EXPECT_TRUE(lv_obj_has_flag(overlay->color, LV_OBJ_FLAG_HIDDEN));
        transition_overlay_start(overlay);
        EXPECT_FALSE(lv_obj_has_flag(overlay->color, LV_OBJ_FLAG_HIDDEN));
        lv_anim_t* fade = lv_anim_get(overlay, nullptr);
        ASSERT_NE(fade, nullptr);
        // The fade rises to full opacity, 255, and then plays back over the preset's 200 ms.
        EXPECT_EQ(fade->end_value, 255);
        EXPECT_EQ(fade->playback_duration, 200U);
        transition_overlay_free(overlay);
    });
}

TEST(TransitionOverlayWidgetTest, PressDipsThePressedWidget) {
    with_gui([](Gui*, Widget* root) {
        // The overlay keeps a pointer to this window, so the window is freed after the overlay.
        Widget* window = widget_alloc(&root->obj);
        TransitionOverlay* overlay = transition_overlay_alloc(root);
        transition_overlay_set_pressed_widget(overlay, window);
        const TransitionOverlayPreset select = {TransitionOverlayTypeMask,
                                                TransitionOverlayBlendModeAdd,
                                                {100, 1000},
                                                TransitionOverlayEffectPress,
                                                {.file_path = "/ext/select.anim"}};
        transition_overlay_set_preset(overlay, &select);
        EXPECT_STREQ(overlay->mask->file_path, "/ext/select.anim");
        transition_overlay_show(overlay);
        transition_overlay_start(overlay);
        EXPECT_EQ(overlay->mask->frame_rate, 1U) << "mask playing";
        EXPECT_EQ(
            lv_obj_get_style_blend_mode(&anim_image_get_base(overlay->mask)->obj, LV_PART_MAIN),
            LV_BLEND_MODE_ADDITIVE);
        // Showing again puts everything back where it was.
        lv_obj_set_style_translate_y(&window->obj, 3, LV_PART_MAIN);
        transition_overlay_show(overlay);
        EXPECT_EQ(lv_obj_get_style_translate_y(&window->obj, LV_PART_MAIN), 0);
        transition_overlay_free(overlay);
        widget_free(window);
    });
}

// The mask's frames take heap: they are held from the preset to the end of
// its transition only, and a colour preset holds none.
TEST(TransitionOverlayWidgetTest, MaskIsHeldFromThePresetToTheEndOfItsTransition) {
    with_gui([](Gui*, Widget* root) {
        TransitionOverlay* overlay = transition_overlay_alloc(root);
        EXPECT_EQ(overlay->mask, nullptr) << "nothing before a preset";
        const TransitionOverlayPreset skip = {TransitionOverlayTypeMask,
                                              TransitionOverlayBlendModeAdd,
                                              {250, 250},
                                              TransitionOverlayEffectNone,
                                              {.file_path = "/ext/skip.anim"}};
        const TransitionOverlayPreset color = {TransitionOverlayTypeColor,
                                               TransitionOverlayBlendModeNormal,
                                               {200, 200},
                                               TransitionOverlayEffectNone,
                                               {.color = {0, 0, 0, 255}}};
        // Plays one transition to its end without waiting for time to pass. The animation must
        // exist and have a completed callback, since that callback is what releases the mask and
        // hides the overlay.
        auto run_to_end = [overlay] {
            transition_overlay_show(overlay);
            transition_overlay_start(overlay);
            lv_anim_t* reveal = lv_anim_get(overlay, nullptr);
            ASSERT_NE(reveal, nullptr);
            ASSERT_NE(reveal->completed_cb, nullptr);
            reveal->completed_cb(reveal); // what the animation does when it ends
            // Calling the callback by hand leaves the animation registered, so it is deleted here
            // to keep it from completing a second time. The reveal pointer is dead after this.
            lv_anim_delete(overlay, nullptr);
        };
        transition_overlay_set_preset(overlay, &skip);
        ASSERT_NE(overlay->mask, nullptr);
        EXPECT_STREQ(overlay->mask->file_path, "/ext/skip.anim");
        run_to_end();
        EXPECT_EQ(overlay->mask, nullptr) << "the ended transition let its mask go";
        EXPECT_TRUE(lv_obj_has_flag(&overlay->base.obj, LV_OBJ_FLAG_HIDDEN));

        // Shown again without a new preset, the mask comes back for it.
        transition_overlay_show(overlay);
        ASSERT_NE(overlay->mask, nullptr);
        EXPECT_STREQ(overlay->mask->file_path, "/ext/skip.anim");
        // LVGL draws later siblings on top, so a mask created afresh has to end up at index 2,
        // after the two layers at 0 and 1.
        EXPECT_EQ(lv_obj_get_index(&anim_image_get_base(overlay->mask)->obj), 2)
            << "above the frozen picture and the colour";

        // A colour preset set over a waiting mask lets it go at once.
        transition_overlay_set_preset(overlay, &color);
        EXPECT_EQ(overlay->mask, nullptr);
        // A colour transition must run to its end without a mask to release and without creating
        // one.
        run_to_end();
        EXPECT_EQ(overlay->mask, nullptr);
        transition_overlay_free(overlay);
    });
}

TEST(TransitionOverlayWidgetDeathTest, MaskWithNormalBlendingHalts) {
    // The whole GUI session runs in the child process of the death test, so the body frees
    // nothing. The halt may come from any of the calls, since the test does not pin down which one
    // checks the blend mode.
    EXPECT_DEATH(with_gui([](Gui*, Widget* root) {
                     TransitionOverlay* overlay = transition_overlay_alloc(root);
                     const TransitionOverlayPreset bad = {TransitionOverlayTypeMask,
                                                          TransitionOverlayBlendModeNormal,
                                                          {100, 100},
                                                          TransitionOverlayEffectNone,
                                                          {.file_path = "/ext/m.anim"}};
                     transition_overlay_set_preset(overlay, &bad);
                     transition_overlay_show(overlay);
                     transition_overlay_start(overlay);
                 }),
                 "");
}

} // namespace
