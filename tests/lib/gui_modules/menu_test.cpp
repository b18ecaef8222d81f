// Menu and submenu: focus moves with short keys, no wrap, items chosen
// with Ok or Start, focused state on the item's parts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/check.h"
#include "gui_modules/menu.h"
#include "gui_modules/submenu.h"
#include "gui_modules_test.h"

namespace {

using gui_modules_test::kHalt;

// One byte per pixel in L8 format, two rows of two.
const uint8_t icon_px[4] = {0, 0x40, 0x80, 0xFF};
// Items keep the address of this descriptor and do not copy it, so it lives at namespace scope and
// outlasts every menu built in the tests.
const lv_image_dsc_t icon = {
    .header =
        {.magic = LV_IMAGE_HEADER_MAGIC, .cf = LV_COLOR_FORMAT_L8, .w = 2, .h = 2, .stride = 2},
    .data_size = sizeof(icon_px),
    .data = icon_px,
};

// Keeps the arguments of each callback in order, so a test can tell no call, one call and a
// repeated call apart.
struct Chosen {
    std::vector<std::pair<uint32_t, void*>> calls;
};
// The context is the Chosen object itself. Storing it beside the index lets a test check that the
// menu hands the pointer back unchanged.
void record_choice(uint32_t index, void* context) {
    static_cast<Chosen*>(context)->calls.emplace_back(index, context);
}

// Each test runs on a fresh LVGL instance with one root widget. menu_with builds a menu under that
// root, press feeds it a key, and chosen collects what the item callbacks report, so a test can
// compare the selection, the consumed result and the callback arguments.
class MenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lv_init();
        display = lv_display_create(160, 80);
        lv_display_set_default(display);
        root = widget_alloc(lv_display_get_screen_active(display));
    }
    void TearDown() override {
        lv_deinit();
    }
    Menu* menu_with(uint32_t count) {
        Menu* menu = menu_alloc(root);
        for(uint32_t i = 0; i < count; i++) {
            // This string dies at the end of each round, so the item has to copy the text.
            std::string text = "item " + std::to_string(i);
            // The callback index starts at 100 to keep it apart from the position in the menu: the
            // item at position 1 reports 101.
            menu_add_item(menu, text.c_str(), nullptr, &icon, 100 + i, record_choice, &chosen);
        }
        return menu;
    }
    // Returns whether the key was consumed, which is a separate matter from whether it changed
    // anything: a move past either end is consumed too.
    static bool press(Widget* w, InputKey key, InputType type = InputTypeShort) {
        InputEvent e{key, type, 0, 0};
        return widget_input(w, &e);
    }
    lv_display_t* display = nullptr;
    Widget* root = nullptr;
    Chosen chosen;
};

// Up raises the index and Down lowers it. From 0, Down stays at 0, two Ups reach 2 and one Down
// gives 1. At 19, the last of 20 items, Up stays put and does not wrap to 0.
TEST_F(MenuTest, UpMovesOnDownBackNoWrap) {
    Menu* menu = menu_with(20);
    Widget* w = menu_get_base(menu);
    EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
    EXPECT_TRUE(press(w, InputKeyDown));
    EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_EQ(menu_get_selected_item_index(menu), 2u);
    EXPECT_TRUE(press(w, InputKeyDown));
    EXPECT_EQ(menu_get_selected_item_index(menu), 1u);
    menu_set_selected_item_index(menu, 19);
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_EQ(menu_get_selected_item_index(menu), 19u);
}

// An empty menu gives 0, the same number as a menu whose first item is selected, so the index
// alone does not prove that an item exists.
TEST_F(MenuTest, EmptyMenuReportsCountAsSelection) {
    Menu* menu = menu_with(0);
    EXPECT_EQ(menu_get_selected_item_index(menu), 0u);
    EXPECT_TRUE(press(menu_get_base(menu), InputKeyOk)); // nothing to choose
    EXPECT_TRUE(chosen.calls.empty());
}

TEST_F(MenuTest, FocusedItemScrolledIntoViewAtOnce) {
    Menu* menu = menu_with(20);
    widget_set_height(&menu->base, 20); // far shorter than its items
    lv_obj_update_layout(&menu->base.obj);
    menu_set_selected_item_index(menu, 19);
    // One animation step ends the scroll (a timed one would take 250 ms).
    lv_tick_inc(40);
    // LVGL's clock moves only by the ticks added above. They make the animation timer due, and
    // this call runs it.
    lv_timer_handler();
    lv_obj_t* item = lv_group_get_focused(menu->group);
    lv_area_t box, item_box;
    lv_obj_update_layout(&menu->base.obj);
    lv_obj_get_coords(&menu->base.obj, &box);
    lv_obj_get_coords(item, &item_box);
    // A positive offset shows that the menu really scrolled. The two checks after it compare both
    // edges, so the item must lie wholly inside the menu and not merely overlap it.
    EXPECT_GT(lv_obj_get_scroll_y(&menu->base.obj), 0);
    EXPECT_LE(item_box.y2, box.y2);
    EXPECT_GE(item_box.y1, box.y1);
}

// One key event with two separate expectations: consumed is the result of widget_input, and
// chooses tells whether the item's callback runs. Menu and submenu share the table, so both must
// treat these keys alike.
struct KeyCase {
    const char* name;
    InputKey key;
    InputType type;
    bool consumed;
    bool chooses;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}
// Only short presses of Ok and Start choose. Short Up and Down are left out because they move the
// focus, and the menu test built on this table expects the selection to stay where it was.
const auto key_cases =
    ::testing::Values(KeyCase{"ShortOk", InputKeyOk, InputTypeShort, true, true},
                      KeyCase{"ShortStart", InputKeyStart, InputTypeShort, true, true},
                      KeyCase{"LongOk", InputKeyOk, InputTypeLong, false, false},
                      KeyCase{"PressOk", InputKeyOk, InputTypePress, false, false},
                      KeyCase{"RepeatUp", InputKeyUp, InputTypeRepeat, false, false},
                      KeyCase{"ShortBack", InputKeyBack, InputTypeShort, false, false},
                      KeyCase{"ShortLeft", InputKeyLeft, InputTypeShort, false, false});
// GoogleTest appends this to the test name, so names must be unique and made of letters, digits or
// underscores.
auto key_case_name = [](const auto& info) { return std::string(info.param.name); };

class MenuKeys : public MenuTest, public ::testing::WithParamInterface<KeyCase> {};
TEST_P(MenuKeys, ConsumedAndChosen) {
    const KeyCase& c = GetParam();
    Menu* menu = menu_with(3);
    // Starting on the middle of three items lets a stray move in either direction show up in the
    // last check, which a start at an end would hide on one side.
    menu_set_selected_item_index(menu, 1);
    EXPECT_EQ(press(menu_get_base(menu), c.key, c.type), c.consumed);
    if(c.chooses) {
        ASSERT_EQ(chosen.calls.size(), 1u);
        // Position 1 was added with index 100 + 1.
        EXPECT_EQ(chosen.calls[0].first, 101u);
        EXPECT_EQ(chosen.calls[0].second, &chosen);
    } else {
        EXPECT_TRUE(chosen.calls.empty());
    }
    EXPECT_EQ(menu_get_selected_item_index(menu), 1u);
}
INSTANTIATE_TEST_SUITE_P(Cases, MenuKeys, key_cases, key_case_name);

class SubmenuKeys : public MenuTest, public ::testing::WithParamInterface<KeyCase> {};
TEST_P(SubmenuKeys, ConsumedAndChosen) {
    const KeyCase& c = GetParam();
    Submenu* submenu = submenu_alloc(root);
    for(uint32_t i = 0; i < 3; i++)
        submenu_add_item(submenu, "x", 7 + i, record_choice, &chosen);
    Widget* w = submenu_get_base(submenu);
    // Moves from the first item, index 7, to the second, index 8. It is an ASSERT because the
    // index checked further down depends on this move.
    ASSERT_TRUE(press(w, InputKeyUp));
    EXPECT_EQ(press(w, c.key, c.type), c.consumed);
    if(c.chooses) {
        ASSERT_EQ(chosen.calls.size(), 1u);
        EXPECT_EQ(chosen.calls[0].first, 8u);
    } else {
        EXPECT_TRUE(chosen.calls.empty());
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, SubmenuKeys, key_cases, key_case_name);

TEST_F(MenuTest, FocusedStateFollowsTheFocus) {
    Menu* menu = menu_alloc(root);
    MenuItem* a = menu_add_item(menu, "a", "on", &icon, 0, nullptr, nullptr);
    MenuItem* b = menu_add_item(menu, "b", "off", &icon, 1, nullptr, nullptr);
    // Checks that icon, sub label and arrow agree on the focused state and that the main label
    // never takes it, then returns the shared state. Each call therefore tests all the parts of
    // one item.
    auto focused = [](MenuItem* item) {
        bool icon_f = lv_obj_has_state(item->icon, LV_STATE_FOCUSED);
        EXPECT_EQ(lv_obj_has_state(item->sub_label, LV_STATE_FOCUSED), icon_f);
        EXPECT_EQ(lv_obj_has_state(item->arrow, LV_STATE_FOCUSED), icon_f);
        EXPECT_FALSE(lv_obj_has_state(item->label, LV_STATE_FOCUSED));
        return icon_f;
    };
    // The first item has the focus without any key press, and adding a second does not take it
    // away.
    EXPECT_TRUE(focused(a));
    EXPECT_FALSE(focused(b));
    EXPECT_TRUE(press(&menu->base, InputKeyUp));
    EXPECT_FALSE(focused(a));
    EXPECT_TRUE(focused(b));
    // Choosing an item without a callback is still consumed.
    EXPECT_TRUE(press(&menu->base, InputKeyOk));
}

TEST_F(MenuTest, ItemParts) {
    Menu* menu = menu_alloc(root);
    char text[] = "Wi-Fi";
    MenuItem* none = menu_add_item(menu, text, nullptr, &icon, 0, nullptr, nullptr);
    MenuItem* empty = menu_add_item(menu, "b", "", &icon, 1, nullptr, nullptr);
    MenuItem* full = menu_add_item(menu, "c", "On", &icon, 2, nullptr, nullptr);
    // As with the card title, a later change to the caller's buffer must not reach the label.
    text[0] = 'X';
    EXPECT_STREQ(lv_label_get_text(none->label), "Wi-Fi");
    EXPECT_TRUE(lv_obj_check_type(&none->obj, &menu_item_lvgl_class));
    // A menu item is an LVGL object with a class of its own, not a Widget, so code walking the
    // object tree must not cast it to one.
    EXPECT_FALSE(widget_is_widget(&none->obj));
    EXPECT_TRUE(lv_obj_check_type(none->icon, &menu_icon_lvgl_class));
    EXPECT_TRUE(lv_obj_check_type(none->sub_label, &menu_sublabel_lvgl_class));
    EXPECT_TRUE(lv_obj_check_type(none->arrow, &menu_arrow_lvgl_class));
    // The image source is the caller's own descriptor, compared by address. Whoever adds an item
    // must keep the image alive as long as the item.
    EXPECT_EQ(lv_image_get_src(none->icon), &icon);
    // An item added with a null sub label gets no arrow text, while the item given "On" shows ">".
    EXPECT_STREQ(lv_label_get_text(none->arrow), "");
    EXPECT_STREQ(lv_label_get_text(empty->arrow), ">");
    EXPECT_STREQ(lv_label_get_text(empty->sub_label), "");
    EXPECT_STREQ(lv_label_get_text(full->arrow), ">");
    EXPECT_STREQ(lv_label_get_text(full->sub_label), "On");
    // The item does not scroll its own content, but it carries the flag that makes LVGL scroll it
    // into view when it gains the focus. FocusedItemScrolledIntoViewAtOnce relies on the second
    // flag.
    EXPECT_FALSE(lv_obj_has_flag(&full->obj, LV_OBJ_FLAG_SCROLLABLE));
    EXPECT_TRUE(lv_obj_has_flag(&full->obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS));
}

TEST_F(MenuTest, SubmenuCursorMarksTheFocusedItem) {
    Submenu* submenu = submenu_alloc(root);
    SubmenuItem* a = submenu_add_item(submenu, "first", 0, nullptr, nullptr);
    SubmenuItem* b = submenu_add_item(submenu, "second", 1, nullptr, nullptr);
    EXPECT_STREQ(lv_label_get_text(a->cursor), "\xE2\x96\xB9");
    EXPECT_TRUE(lv_obj_check_type(a->cursor, &submenu_cursor_lvgl_class));
    EXPECT_STREQ(lv_label_get_text(b->label), "second");
    // The mark is tied to the focused state of the cursor label. One Up press must clear it on the
    // first item and set it on the second, so that two items are never marked at once.
    EXPECT_TRUE(lv_obj_has_state(a->cursor, LV_STATE_FOCUSED));
    EXPECT_FALSE(lv_obj_has_state(b->cursor, LV_STATE_FOCUSED));
    InputEvent up{InputKeyUp, InputTypeShort, 0, 0};
    EXPECT_TRUE(widget_input(&submenu->base, &up));
    EXPECT_FALSE(lv_obj_has_state(a->cursor, LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(b->cursor, LV_STATE_FOCUSED));
}

// Choosing an item commonly leaves the screen: the menu may be gone when
// the callback returns.
Menu* g_menu_to_free;
// Runs while the menu is still handling the key, so after the callback returns the menu code may
// touch neither the menu nor the item.
void free_menu(uint32_t, void*) {
    menu_free(g_menu_to_free);
}
TEST_F(MenuTest, CallbackMayFreeTheMenu) {
    Menu* menu = menu_alloc(root);
    menu_add_item(menu, "leave", nullptr, &icon, 0, free_menu, nullptr);
    // Must be set before the key press, because the callback reads the pointer from this global
    // and ignores its own arguments.
    g_menu_to_free = menu;
    // The key goes to root, which passes it down to the menu. Root outlives the menu, so the
    // result still has to come back as consumed after the menu is gone.
    EXPECT_TRUE(press(root, InputKeyOk));
    EXPECT_EQ(lv_obj_get_child_count(&root->obj), 0u);
}

TEST_F(MenuTest, BadArgumentsHalt) {
    auto halts = ::testing::ExitedWithCode(kHalt);
    Menu* menu = menu_with(2);
    // With two items the valid positions are 0 and 1, so 2 is the first one refused.
    EXPECT_EXIT(menu_set_selected_item_index(menu, 2), halts, "");
    EXPECT_EXIT(menu_add_item(menu, nullptr, nullptr, &icon, 0, nullptr, nullptr), halts, "");
    // The icon is required, unlike the sub label, the callback and the context, which other tests
    // pass as null.
    EXPECT_EXIT(menu_add_item(menu, "a", nullptr, nullptr, 0, nullptr, nullptr), halts, "");
    EXPECT_EXIT(menu_alloc(nullptr), halts, "");
    EXPECT_EXIT(menu_get_selected_item_index(nullptr), halts, "");
    EXPECT_EXIT(submenu_alloc(nullptr), halts, "");
    EXPECT_EXIT(submenu_add_item(submenu_alloc(root), nullptr, 0, nullptr, nullptr), halts, "");
    EXPECT_EXIT(submenu_add_item(nullptr, "a", 0, nullptr, nullptr), halts, "");
}

} // namespace
