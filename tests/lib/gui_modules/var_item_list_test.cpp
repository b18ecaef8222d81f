// Variable item list: value texts per editor kind, the key matrix in and
// out of editing, and the range and step checks.
#include "gui_modules/var_item_list.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/check.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;

// Selector values are indices into this array, so 1 shows "Mid". The length is passed separately
// where a row is built and has to follow any change here.
const char* const kChoices[] = {"Low", "Mid", "High"};
// The numbers differ from their positions (300 sits at index 2), which lets a test tell whether a
// row stores the pair's number or its index.
const VarItemKeyValue kPairs[] = {{"10 s", 10}, {"1 min", 60}, {"5 min", 300}};

struct Changes {
    int calls = 0;
    VarItem* last = nullptr;
};
void count_change(VarItem* item, void* context) {
    auto* c = static_cast<Changes*>(context);
    c->calls++;
    c->last = item;
}

class VarItemListTest : public ::testing::Test {
  protected:
    // The order matters: LVGL must be up before a display exists, the display supplies the screen
    // that holds root, and the list is built inside root.
    void SetUp() override {
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
        list = var_item_list_alloc(root);
    }
    void TearDown() override {
        lv_deinit();
    }
    // Calls the list's input callback directly, with no walk down the widget tree, so the result
    // is the list's own answer on whether it consumed the key.
    bool key(InputKey k, InputType type = InputTypeShort) {
        const InputEvent e = {k, type, 0, 0};
        return var_item_list_input_callback(var_item_list_get_base(list), &e);
    }
    static std::string text(VarItem* item) {
        return lv_label_get_text(item->editor->text);
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    VarItemList* list = nullptr;
};

// The timebox and switch rows take no suffix, so it has no effect in their cases. The value must
// be reachable in the range the test builds for its type: 45 is three timebox steps of 15.
struct TextCase {
    const char* name;
    VarItemType type;
    int32_t value;
    uint32_t flags;
    const char* suffix;
    const char* expected;
};
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}
class VarItemText : public VarItemListTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(VarItemText, ShowsTheValue) {
    const TextCase& c = GetParam();
    VarItem* item = nullptr;
    switch(c.type) {
        case VarItemTypeSpinbox:
            item = var_item_list_add_spinbox(list, "n", c.suffix, 0, 100, 10, nullptr, nullptr);
            break;
        case VarItemTypeTimebox:
            item = var_item_list_add_timebox(list, "t", 0, 180, 15, nullptr, nullptr);
            break;
        case VarItemTypeSelector:
            item = var_item_list_add_selector(list, "s", c.suffix, kChoices, 3, nullptr, nullptr);
            break;
        default:
            item = var_item_list_add_switch(list, "w", nullptr, nullptr);
            break;
    }
    // Flags go in first, so that the value is set, and its text checked, with them already in
    // force.
    var_item_set_flags(item, c.flags);
    var_item_set_value(item, c.value);
    EXPECT_EQ(text(item), c.expected);
    // A flag changes the text and not the stored number: SpinboxInfiniteAtMax shows a symbol yet
    // still reads back 100.
    EXPECT_EQ(var_item_get_value(item), c.value);
    // An arrow is disabled exactly when the value sits at its end: at 0 of 0..100 the left one is,
    // at 30 neither is.
    EXPECT_EQ(lv_obj_has_state(item->editor->arrow_left, LV_STATE_DISABLED),
              c.value == item->editor->min);
    EXPECT_EQ(lv_obj_has_state(item->editor->arrow_right, LV_STATE_DISABLED),
              c.value == item->editor->max);
}

// Timebox values are minutes: below 60 they show as "45 m", whole hours drop the minutes (120 is
// "2 h"), and others split as 90 = 1 * 60 + 30, "1:30". An infinite flag acts at its own end
// alone, so 90 with the max flag stays "90", and the symbol replaces the suffix too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarItemText,
    ::testing::Values(TextCase{"SpinboxPlain", VarItemTypeSpinbox, 30, 0, nullptr, "30"},
                      TextCase{"SpinboxSuffix", VarItemTypeSpinbox, 30, 0, "%", "30 %"},
                      TextCase{"SpinboxInfiniteAtMax", VarItemTypeSpinbox, 100,
                               VAR_ITEM_FLAG_INFINITE_AT_MAX, "%", "\xE2\x88\x9E"},
                      TextCase{"SpinboxInfiniteAtMin", VarItemTypeSpinbox, 0,
                               VAR_ITEM_FLAG_INFINITE_AT_MIN, nullptr, "\xE2\x88\x9E"},
                      TextCase{"SpinboxMaxFlagNotAtMax", VarItemTypeSpinbox, 90,
                               VAR_ITEM_FLAG_INFINITE_AT_MAX, nullptr, "90"},
                      TextCase{"TimeboxZero", VarItemTypeTimebox, 0, 0, nullptr, "0 m"},
                      TextCase{"TimeboxMinutes", VarItemTypeTimebox, 45, 0, nullptr, "45 m"},
                      TextCase{"TimeboxHours", VarItemTypeTimebox, 120, 0, nullptr, "2 h"},
                      TextCase{"TimeboxHoursMinutes", VarItemTypeTimebox, 90, 0, nullptr, "1:30"},
                      TextCase{"TimeboxPaddedMinutes", VarItemTypeTimebox, 75, 0, nullptr, "1:15"},
                      TextCase{"SelectorPlain", VarItemTypeSelector, 1, 0, nullptr, "Mid"},
                      TextCase{"SelectorSuffix", VarItemTypeSelector, 2, 0, "lvl", "High lvl"},
                      TextCase{"SwitchOff", VarItemTypeSwitch, 0, 0, nullptr, "Off"},
                      TextCase{"SwitchOn", VarItemTypeSwitch, 1, 0, nullptr, "On"}),
    [](const auto& info) { return std::string(info.param.name); });

// No value is set here, so the texts come from creation: the switch starts off and the spinbox at
// its min of -5.
TEST_F(VarItemListTest, NewRowsShowTheirMinimumAndPlainArrows) {
    VarItem* sw = var_item_list_add_switch(list, "Sound", nullptr, nullptr);
    EXPECT_EQ(text(sw), "Off");
    VarItem* sp = var_item_list_add_spinbox(list, "Level", nullptr, -5, 5, 5, nullptr, nullptr);
    EXPECT_EQ(text(sp), "-5");
    // The test display's theme font is not the front display's.
    EXPECT_STREQ(lv_label_get_text(sp->editor->arrow_left), "<");
    EXPECT_STREQ(lv_label_get_text(sp->editor->arrow_right), ">");
    EXPECT_TRUE(lv_obj_check_type(&sp->obj, &var_item_lvgl_class));
    EXPECT_TRUE(lv_obj_check_type(&sp->editor->obj, &var_item_editor_lvgl_class));
}

TEST_F(VarItemListTest, KeyValueSelectorStoresTheIndex) {
    VarItem* item =
        var_item_list_add_selector_key_value(list, "Every", nullptr, kPairs, 3, nullptr, nullptr);
    var_item_set_value_key_value(item, kPairs, 300);
    EXPECT_EQ(var_item_get_value(item), 2);
    EXPECT_EQ(text(item), "5 min");
    // No pair holds 61, so the call halts. EXPECT_EXIT runs it in a child process, which leaves
    // this process's row as it was; the empty pattern accepts any output.
    EXPECT_EXIT(var_item_set_value_key_value(item, kPairs, 61), ::testing::ExitedWithCode(kHalt),
                "");
}

// The key matrix: what each short key does out of and in editing.
struct KeyCase {
    const char* name;
    bool editing;
    InputKey key;
    bool consumed;
    int32_t value_after; // the first row's value (spinbox 0..100 step 10, starting at 50)
    // Callbacks expected by the end of the key under test; building the rows, setting 50 and
    // entering editing must add none.
    int calls;
    bool editing_after;
    uint32_t focused_after; // index of the focused row (rows 0, 1, 2; row 1 focused first)
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}
class VarItemKeys : public VarItemListTest, public ::testing::WithParamInterface<KeyCase> {};

// Row 1 of three is the one under test, so Up and Down both have a neighbour to move to.
TEST_P(VarItemKeys, Matrix) {
    const KeyCase& c = GetParam();
    Changes changes;
    VarItem* rows[3];
    for(VarItem*& row : rows)
        row = var_item_list_add_spinbox(list, "r", nullptr, 0, 100, 10, count_change, &changes);
    var_item_set_value(rows[1], 50);
    lv_group_focus_obj(&rows[1]->obj);
    // Editing is entered through the key itself. The ASSERT ends the case if that fails, since the
    // checks below would then describe the wrong mode.
    if(c.editing) {
        ASSERT_TRUE(key(InputKeyOk));
    }
    EXPECT_EQ(key(c.key), c.consumed);
    EXPECT_EQ(var_item_get_value(rows[1]), c.value_after);
    EXPECT_EQ(changes.calls, c.calls);
    if(c.calls) {
        EXPECT_EQ(changes.last, rows[1]);
    }
    EXPECT_EQ(list->edited != nullptr, c.editing_after);
    EXPECT_EQ(lv_group_get_focused(list->group), &rows[c.focused_after]->obj);
    VarItem* focused = rows[c.focused_after];
    // The mode shows in two places on the focused row, and they exclude each other: the editor is
    // marked while editing, the cursor while choosing rows.
    EXPECT_EQ(lv_obj_has_state(&focused->editor->obj, LV_STATE_EDITED), c.editing_after);
    EXPECT_EQ(lv_obj_has_state(focused->cursor, LV_STATE_FOCUSED), !c.editing_after);
    // Other press types never count.
    for(InputType t : {InputTypePress, InputTypeRelease, InputTypeLong, InputTypeRepeat})
        EXPECT_FALSE(key(InputKeyUp, t));
}

// Up goes to the higher index (1 to 2) when choosing rows and adds a step (50 to 60) when editing.
// Ok and Start leave editing without a callback, while Back leaves and reports once although the
// value is still 50. Keys passed on return false and leave value, mode and focus alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarItemKeys,
    ::testing::Values(KeyCase{"UpMovesOn", false, InputKeyUp, true, 50, 0, false, 2},
                      KeyCase{"DownMovesBack", false, InputKeyDown, true, 50, 0, false, 0},
                      KeyCase{"OkEntersEditing", false, InputKeyOk, true, 50, 0, true, 1},
                      KeyCase{"StartEntersEditing", false, InputKeyStart, true, 50, 0, true, 1},
                      KeyCase{"BackPassedOn", false, InputKeyBack, false, 50, 0, false, 1},
                      KeyCase{"LeftPassedOn", false, InputKeyLeft, false, 50, 0, false, 1},
                      KeyCase{"EditUpAddsStep", true, InputKeyUp, true, 60, 1, true, 1},
                      KeyCase{"EditDownTakesStep", true, InputKeyDown, true, 40, 1, true, 1},
                      KeyCase{"EditOkLeavesQuietly", true, InputKeyOk, true, 50, 0, false, 1},
                      KeyCase{"EditStartLeavesQuietly", true, InputKeyStart, true, 50, 0, false, 1},
                      KeyCase{"EditBackLeavesAndReports", true, InputKeyBack, true, 50, 1, false,
                              1},
                      KeyCase{"EditRightPassedOn", true, InputKeyRight, false, 50, 0, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarItemListTest, LimitsStopTheEditorWithoutCallbacks) {
    Changes changes;
    VarItem* item =
        var_item_list_add_spinbox(list, "n", nullptr, 0, 100, 10, count_change, &changes);
    var_item_set_value(item, 100);
    lv_group_focus_obj(&item->obj);
    ASSERT_TRUE(key(InputKeyOk));
    // At the max the key is still consumed, but the value stays 100 and no change is reported.
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_EQ(var_item_get_value(item), 100);
    EXPECT_EQ(changes.calls, 0);
    EXPECT_TRUE(lv_obj_has_state(item->editor->arrow_right, LV_STATE_DISABLED));
    VarItem* sw = var_item_list_add_switch(list, "w", count_change, &changes);
    ASSERT_TRUE(key(InputKeyOk)); // leave the first row
    ASSERT_TRUE(key(InputKeyUp)); // to the switch
    ASSERT_TRUE(key(InputKeyOk));
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_EQ(text(sw), "On");
    EXPECT_EQ(changes.calls, 1);
}

// Steps count from min; a step of 0 allows only min.
struct SetCase {
    const char* name;
    // Reachable values are min + k * step up to max: 5, 15 and 25 for 5..25 in steps of 10.
    int32_t min, max, step, value;
    bool halts;
};
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}
class VarItemSet : public VarItemListTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(VarItemSet, AcceptsOnlyReachableValues) {
    const SetCase& c = GetParam();
    VarItem* item =
        var_item_list_add_spinbox(list, "n", nullptr, c.min, c.max, c.step, nullptr, nullptr);
    if(c.halts) {
        EXPECT_EXIT(var_item_set_value(item, c.value), ::testing::ExitedWithCode(kHalt), "");
    } else {
        var_item_set_value(item, c.value);
        EXPECT_EQ(var_item_get_value(item), c.value);
    }
}

// 10 is inside 5..25 but only 5 above min, half a step, so it halts. -5 and 35 lie on the step
// grid and fail on the range alone. -15 is one step of 15 above -30.
INSTANTIATE_TEST_SUITE_P(Cases, VarItemSet,
                         ::testing::Values(SetCase{"OffsetMin15", 5, 25, 10, 15, false},
                                           SetCase{"OffsetMin25", 5, 25, 10, 25, false},
                                           SetCase{"OffsetMin10", 5, 25, 10, 10, true},
                                           SetCase{"StepZeroMin", 7, 7, 0, 7, false},
                                           SetCase{"StepZeroOther", 7, 7, 0, 0, true},
                                           SetCase{"BelowMin", 5, 25, 10, -5, true},
                                           SetCase{"AboveMax", 5, 25, 10, 35, true},
                                           SetCase{"Negative", -30, 30, 15, -15, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarItemListTest, CreationChecksHalt) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    // A range of 10 leaves a remainder of 1 with step 3. The text is a pattern matched against the
    // child's error output, so rewording the message breaks the test.
    EXPECT_EXIT(var_item_list_add_spinbox(list, "n", nullptr, 0, 10, 3, nullptr, nullptr), halts,
                "Step error: range must be evenly divisible");
    EXPECT_EXIT(var_item_list_add_spinbox(list, "n", nullptr, 10, 0, 1, nullptr, nullptr), halts,
                "Range error: min > max");
    // A step of 0 is refused when the range is wider than one value; StepZeroMin gets its row
    // because min equals max.
    EXPECT_EXIT(var_item_list_add_timebox(list, "n", 0, 10, 0, nullptr, nullptr), halts,
                "Step error");
    EXPECT_EXIT(var_item_list_add_selector(list, "n", nullptr, kChoices, 0, nullptr, nullptr),
                halts, "");
    EXPECT_EXIT(var_item_list_add_switch(list, nullptr, nullptr, nullptr), halts, "");
    EXPECT_EXIT(var_item_list_add_switch(nullptr, "x", nullptr, nullptr), halts, "");
}

} // namespace
