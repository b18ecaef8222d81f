// Objects: classes and their chain, creation order with the theme, delete,
// tree, flags, states, user data and event delivery.
#include "lvgl_fixture.hpp"

#include <string>
#include <vector>

using lvtest::LvglTest;

namespace {

// Exercises LVGL's object core through a small class chain, base_class under my_class, whose hooks
// append short strings to the shared g_log. Tests that check order clear the log, perform an
// action and compare the whole list, so a missing, extra or misplaced call fails alike. ObjectTest
// installs a theme whose apply hook logs too and adds g_theme_style to my_class objects, which
// makes the order between theme and constructors visible. The other tests query sizes, tree links,
// flags, states and event results directly. Counters that captureless callbacks write to are
// statics, set back at the start of their test.
std::vector<std::string> g_log;

// obj must stay the first member, because the hooks receive an lv_obj_t* and cast it to MyWidget*.
// That cast holds only for objects of my_class, whose instance_size reserves room for the larger
// struct.
struct MyWidget {
    lv_obj_t obj;
    uint32_t magic;
    char tail[40];
};

void my_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
    g_log.push_back("ctor");
    reinterpret_cast<MyWidget*>(obj)->magic = 0xC0FFEE;
    // The constructor runs after the theme, so its local style wins.
    lv_obj_set_style_bg_opa(obj, 77, 0);
}
// Records whether children are still attached when the destructor runs, which is how the delete
// test sees that they go first.
void my_dtor(const lv_obj_class_t*, lv_obj_t* obj) {
    g_log.push_back(std::string("dtor:") +
                    (lv_obj_get_child_count(obj) == 0 ? "no-children" : "children"));
}
void base_ctor(const lv_obj_class_t*, lv_obj_t*) {
    g_log.push_back("base-ctor");
}
void base_dtor(const lv_obj_class_t*, lv_obj_t*) {
    g_log.push_back("base-dtor");
}

void my_event(const lv_obj_class_t* cls, lv_event_t* e) {
    // The base classes handle the event first. A result other than LV_RESULT_OK means the object
    // may have been deleted on the way, so the handler leaves without touching it.
    if(lv_obj_event_base(cls, e) != LV_RESULT_OK)
        return;
    if(lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED)
        g_log.push_back("class-event");
}

const lv_obj_class_t base_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = base_ctor,
    .destructor_cb = base_dtor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "base",
    .width_def = LV_PCT(100),
    .height_def = 0,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The chain runs my_class, base_class, lv_obj_class. A width_def of 0 gives no default here, so
// the 100 % of base_class applies, while the content height is taken from this class itself.
const lv_obj_class_t my_class = {
    .base_class = &base_class,
    .constructor_cb = my_ctor,
    .destructor_cb = my_dtor,
    .event_cb = my_event,
    .user_data = nullptr,
    .name = "my",
    .width_def = 0,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(MyWidget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Objects refer to this style and do not own a copy, so it has to outlive them.
lv_style_t g_theme_style;

void theme_apply(lv_theme_t*, lv_obj_t* obj) {
    g_log.push_back(std::string("theme:") + lv_obj_get_class(obj)->name);
    if(lv_obj_check_type(obj, &my_class))
        lv_obj_add_style(obj, &g_theme_style, 0);
}

// Reading magic through the cast is valid only as long as the parent carrying this callback gets
// my_class children.
void parent_event(lv_event_t* e) {
    if(lv_event_get_code(e) == LV_EVENT_CHILD_CREATED) {
        auto* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
        // The child is complete by now.
        g_log.push_back(
            std::string("child-created:") +
            (reinterpret_cast<MyWidget*>(child)->magic == 0xC0FFEE ? "constructed" : "raw"));
    }
}

// Creation takes two steps: the first allocates the instance under its parent, the second runs the
// theme and the constructors and then informs the parent. Between the two, magic is not yet set.
lv_obj_t* my_create(lv_obj_t* parent) {
    lv_obj_t* o = lv_obj_class_create_obj(&my_class, parent);
    lv_obj_class_init_obj(o);
    return o;
}

class ObjectTest : public LvglTest {
  protected:
    lvtest::TestDisplay td;
    lv_theme_t theme{};
    void SetUp() override {
        LvglTest::SetUp();
        g_log.clear();
        td.create(40, 20, LV_COLOR_FORMAT_RGB888);
        lv_style_init(&g_theme_style);
        lv_style_set_bg_opa(&g_theme_style, 200);
        lv_style_set_pad_left(&g_theme_style, 5);
        theme.apply_cb = theme_apply;
        lv_display_set_theme(td.disp, &theme);
        // Drops whatever the theme hook logged while the display was being set up.
        g_log.clear();
    }
    void TearDown() override {
        // The base tear-down comes first, since my_class objects may still refer to the style that
        // is reset after it.
        LvglTest::TearDown();
        lv_style_reset(&g_theme_style);
    }
};

TEST_F(ObjectTest, CreationRunsThemeThenConstructorsBaseFirstThenChildCreated) {
    lv_obj_t* parent = lv_obj_create(lv_screen_active());
    lv_obj_add_event_cb(parent, parent_event, LV_EVENT_ALL, nullptr);
    // The parent went through the theme hook as well; its entry is dropped so that the list holds
    // the child's creation alone.
    g_log.clear();
    lv_obj_t* o = my_create(parent);
    EXPECT_EQ(g_log, (std::vector<std::string>{"theme:my", "base-ctor", "ctor",
                                               "child-created:constructed"}));
    EXPECT_EQ(reinterpret_cast<MyWidget*>(o)->magic, 0xC0FFEEu);
    // Theme style applied (pad 5), constructor's local style on top (opa 77).
    EXPECT_EQ(lv_obj_get_style_pad_left(o, 0), 5);
    EXPECT_EQ(lv_obj_get_style_bg_opa(o, 0), 77);
}

TEST_F(ObjectTest, ThemeTestsClassExactly) {
    // A plain object does not get the style the theme keeps for my_class.
    lv_obj_t* plain = lv_obj_create(lv_screen_active());
    EXPECT_EQ(lv_obj_get_style_pad_left(plain, 0), 0);
    lv_obj_t* mine = my_create(lv_screen_active());
    EXPECT_TRUE(lv_obj_check_type(mine, &my_class));
    // lv_obj_check_type compares the object's own class only, whereas lv_obj_has_class below also
    // accepts the classes further down the chain.
    EXPECT_FALSE(lv_obj_check_type(mine, &base_class));
    EXPECT_TRUE(lv_obj_has_class(mine, &base_class));
    EXPECT_TRUE(lv_obj_has_class(mine, &lv_obj_class));
    EXPECT_FALSE(lv_obj_has_class(plain, &my_class));
    EXPECT_EQ(lv_obj_get_class(mine)->base_class, &base_class);
}

TEST_F(ObjectTest, DefaultSizeComesFromTheNearestClassThatGivesOne) {
    lv_obj_t* parent = lv_obj_create(lv_screen_active());
    // Without its styles the parent has no padding or border, so 100 % of its content width is the
    // full 30.
    lv_obj_remove_style_all(parent);
    lv_obj_set_size(parent, 30, 10);
    lv_obj_t* o = my_create(parent);
    lv_obj_remove_style_all(o);
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_obj_get_width(o), 30); // base class: 100 %
    EXPECT_EQ(lv_obj_get_height(o), 0); // my class: content, and it has none
    // A plain object has no class above lv_obj_class to override it, so it shows that class's own
    // default width.
    lv_obj_t* plain = lv_obj_create(lv_screen_active());
    lv_obj_update_layout(plain);
    EXPECT_EQ(lv_obj_get_width(plain), LV_DPI_DEF);
}

TEST_F(ObjectTest, DeleteRunsDestructorsDerivedFirstChildrenBeforeParentsAndStopsAnimations) {
    lv_obj_t* outer = my_create(lv_screen_active());
    lv_obj_t* inner = my_create(outer);
    static int anim_calls;
    anim_calls = 0;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, inner);
    lv_anim_set_exec_cb(&a, [](void*, int32_t) { anim_calls++; });
    lv_anim_set_values(&a, 0, 100);
    lv_anim_set_duration(&a, 100);
    lv_anim_start(&a);
    // Starting an animation may already apply its first value, so the count is taken afterwards as
    // the baseline.
    int before = anim_calls;
    g_log.clear();
    lv_obj_delete(outer);
    // The first pair belongs to inner, the second to outer. That outer also reports no children
    // proves inner was unlinked before outer's destructor ran.
    EXPECT_EQ(g_log, (std::vector<std::string>{"dtor:no-children", "base-dtor", "dtor:no-children",
                                               "base-dtor"}));
    EXPECT_FALSE(lv_obj_is_valid(inner));
    EXPECT_FALSE(lv_obj_is_valid(outer));
    EXPECT_EQ(lv_anim_count_running(), 0);
    // Twice the animation's duration: had it survived the delete, its callback would have run in
    // this time and raised the count.
    lvtest::run_for(200);
    EXPECT_EQ(anim_calls, before);
}

TEST_F(ObjectTest, TreeIndexUserDataFlagsAndStates) {
    lv_obj_t* p = lv_obj_create(lv_screen_active());
    lv_obj_t* a = lv_obj_create(p);
    lv_obj_t* b = lv_obj_create(p);
    lv_obj_t* c = lv_obj_create(p);
    EXPECT_EQ(lv_obj_get_child_count(p), 3u);
    EXPECT_EQ(lv_obj_get_child(p, 0), a);
    // Negative indices count from the end, so -1 is the last child; an index past the end gives
    // null.
    EXPECT_EQ(lv_obj_get_child(p, -1), c);
    EXPECT_EQ(lv_obj_get_child(p, 3), nullptr);
    EXPECT_EQ(lv_obj_get_index(b), 1);
    EXPECT_EQ(lv_obj_get_parent(b), p);
    EXPECT_EQ(lv_obj_get_screen(b), lv_screen_active());
    EXPECT_EQ(lv_obj_get_display(b), td.disp);
    // The order is now c, a, b: the others move back by one place.
    lv_obj_move_to_index(c, 0);
    EXPECT_EQ(lv_obj_get_child(p, 0), c);
    int x = 5;
    lv_obj_set_user_data(b, &x);
    EXPECT_EQ(lv_obj_get_user_data(b), &x);

    EXPECT_TRUE(lv_obj_has_flag(p, LV_OBJ_FLAG_SCROLLABLE));
    lv_obj_remove_flag(p, LV_OBJ_FLAG_SCROLLABLE);
    EXPECT_FALSE(lv_obj_has_flag(p, LV_OBJ_FLAG_SCROLLABLE));
    // The cast is needed because OR-ing two enumerators gives an integer, which C++ does not
    // convert back to the enum by itself.
    lv_obj_add_flag(a, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT));
    EXPECT_TRUE(lv_obj_has_flag(a, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT)));
    EXPECT_FALSE(lv_obj_is_visible(a));

    lv_obj_add_state(b, LV_STATE_FOCUSED | LV_STATE_EDITED);
    EXPECT_TRUE(lv_obj_has_state(b, LV_STATE_EDITED));
    lv_obj_remove_state(b, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_state(b), lv_state_t(LV_STATE_EDITED));
    // Passing true adds the state and leaves the others alone, so EDITED from above is still set.
    lv_obj_set_state(b, LV_STATE_DISABLED, true);
    EXPECT_EQ(lv_obj_get_state(b), lv_state_t(LV_STATE_EDITED | LV_STATE_DISABLED));

    lv_obj_delete(b);
    EXPECT_EQ(lv_obj_get_child_count(p), 2u);
    // Removes the remaining a and c but keeps p itself, which is still queried afterwards.
    lv_obj_clean(p);
    EXPECT_EQ(lv_obj_get_child_count(p), 0u);
}

TEST_F(ObjectTest, EventsReachClassHandlerThenCallbacksByFilter) {
    lv_obj_t* o = my_create(lv_screen_active());
    static std::vector<std::string>* log = &g_log;
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            log->push_back(std::string("all:") + std::to_string(lv_event_get_code(e)));
        },
        LV_EVENT_ALL, nullptr);
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            log->push_back(std::string("vc:") +
                           static_cast<const char*>(lv_event_get_user_data(e)));
        },
        LV_EVENT_VALUE_CHANGED, (void*)"u");
    g_log.clear();
    lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr);
    lv_obj_send_event(o, LV_EVENT_READY, nullptr);
    // VALUE_CHANGED yields three entries: the class handler first, then both callbacks in the
    // order they were added. READY yields one, as my_event does not log it and the second callback
    // filters it out.
    EXPECT_EQ(g_log, (std::vector<std::string>{"class-event",
                                               "all:" + std::to_string(LV_EVENT_VALUE_CHANGED),
                                               "vc:u", "all:" + std::to_string(LV_EVENT_READY)}));
}

TEST_F(ObjectTest, CallbackThatDeletesItsObjectStopsDelivery) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    static int later;
    later = 0;
    lv_obj_add_event_cb(
        o, [](lv_event_t* e) { lv_obj_delete(lv_event_get_current_target_obj(e)); }, LV_EVENT_READY,
        nullptr);
    lv_obj_add_event_cb(
        o, [](lv_event_t*) { later++; }, LV_EVENT_READY, nullptr);
    // LV_RESULT_INVALID tells the sender that the object is gone and must not be used again. The
    // second callback would have raised later had delivery gone on.
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_READY, nullptr), LV_RESULT_INVALID);
    EXPECT_EQ(later, 0);
    EXPECT_FALSE(lv_obj_is_valid(o));
}

TEST_F(ObjectTest, RemovedCallbacksAreNotCalled) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    static int calls;
    calls = 0;
    lv_event_cb_t cb = [](lv_event_t*) { calls++; };
    lv_obj_add_event_cb(o, cb, LV_EVENT_READY, nullptr);
    // The same function is registered twice and differs only in user data, so removing by the pair
    // takes exactly this entry and leaves the one with null.
    lv_obj_add_event_cb(o, cb, LV_EVENT_READY, &calls);
    EXPECT_EQ(lv_obj_remove_event_cb_with_user_data(o, cb, &calls), 1u);
    lv_obj_send_event(o, LV_EVENT_READY, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(lv_obj_remove_event_cb(o, cb));
    lv_obj_send_event(o, LV_EVENT_READY, nullptr);
    EXPECT_EQ(calls, 1);
}

TEST_F(ObjectTest, SizeChangedCarriesTheOldArea) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_remove_style_all(o);
    lv_obj_set_size(o, 10, 5);
    // Sizes take effect at the layout update. Settling at 10 x 5 before the callback is added
    // keeps this first change out of the record.
    lv_obj_update_layout(o);
    static std::vector<std::pair<int32_t, int32_t>> sizes;
    sizes.clear();
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            const lv_area_t* old = lv_event_get_old_size(e);
            // The event carries the area from before, while the object already reports its new
            // width; the pair is therefore old, new, here 10 and 12.
            sizes.push_back({lv_area_get_width(old), lv_obj_get_width(lv_event_get_target_obj(e))});
        },
        LV_EVENT_SIZE_CHANGED, nullptr);
    lv_obj_set_width(o, 12);
    lv_obj_update_layout(o);
    lv_obj_set_pos(o, 3, 3); // a move alone is not a size change
    lv_obj_update_layout(o);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], (std::pair<int32_t, int32_t>{10, 12}));
}

} // namespace
