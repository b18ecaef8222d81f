// Menu widget.
#include "menu.h"

#include "core/check.h"
#include "focus_list_i.h"

namespace {

// Builds the menu and its rows as LVGL objects whose structs start with the object itself, so
// casts between object, row and widget pointers hold. The constructor makes the focus group and
// hooks up the input callback; menu_add_item then fills rows and joins them to that group. Key
// events go from menu_input_callback into the focus list helpers, which receive menu_item_activate
// to run the chosen row's callback. Focus changes come back as LVGL events that mark the parts of
// the row.
Menu* menu_checked(Menu* menu) {
    mivo_check(menu);
    return menu;
}

// Runs inside lv_obj_class_init_obj, so the group already exists when menu_alloc returns and rows
// can be added at once.
void menu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* menu = reinterpret_cast<Menu*>(obj);
    menu->group = focus_list_setup(obj);
    menu->base.input_feed_callback = menu_input_callback;
}

// LVGL deletes the children before it runs this destructor, so the rows have left the group by the
// time it is deleted.
void menu_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* menu = reinterpret_cast<Menu*>(obj);
    lv_group_delete(menu->group);
    menu->group = nullptr;
}

// Serves both focus events of a row. The label is not marked; only the icon, sub label and arrow
// are.
void menu_item_focus_event(lv_event_t* e) {
    auto* item = static_cast<MenuItem*>(lv_event_get_current_target(e));
    // An item leaving its group while deleted has lost its parts already.
    if(item->obj.is_deleting)
        return;
    bool focused = lv_event_get_code(e) == LV_EVENT_FOCUSED;
    focus_list_mark(item->icon, focused);
    focus_list_mark(item->sub_label, focused);
    focus_list_mark(item->arrow, focused);
}

// Passed to focus_list_input as the action for a row. A row added without a callback can be
// focused but does nothing here.
void menu_item_activate(lv_obj_t* obj) {
    auto* item = reinterpret_cast<MenuItem*>(obj);
    if(item->callback)
        item->callback(item->index, item->context);
}

// Both calls are needed: the first allocates the object under its parent, the second runs the
// constructors from the base class down and applies the theme.
lv_obj_t* menu_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

} // namespace

extern "C" {

// Defines a class that adds no behaviour, only an identity of its own by which a part can be told
// from a plain image or label. The base constructor still runs and writes its fields, so size must
// be at least that of the base instance.
#define MENU_PART_CLASS(var, base, part_name, size)                                                \
    const lv_obj_class_t var = {                                                                   \
        .base_class = &(base),                                                                     \
        .constructor_cb = nullptr,                                                                 \
        .destructor_cb = nullptr,                                                                  \
        .event_cb = nullptr,                                                                       \
        .user_data = nullptr,                                                                      \
        .name = part_name,                                                                         \
        .width_def = LV_SIZE_CONTENT,                                                              \
        .height_def = LV_SIZE_CONTENT,                                                             \
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,                                                   \
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,                                                 \
        .instance_size = size,                                                                     \
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,                                 \
    };

MENU_PART_CLASS(menu_icon_lvgl_class, lv_image_class, "menu-icon", sizeof(lv_image_t))
MENU_PART_CLASS(menu_sublabel_lvgl_class, lv_label_class, "menu-sublabel", sizeof(lv_label_t))
MENU_PART_CLASS(menu_arrow_lvgl_class, lv_label_class, "menu-arrow", sizeof(lv_label_t))

const lv_obj_class_t menu_item_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "menu-item",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(MenuItem),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The instance size must cover the whole Menu, because the constructor writes the group that lies
// behind the Widget part.
const lv_obj_class_t menu_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = menu_constructor,
    .destructor_cb = menu_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-menu",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Menu),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

Menu* menu_alloc(Widget* parent) {
    mivo_check(parent);
    return reinterpret_cast<Menu*>(menu_create(&menu_lvgl_class, &parent->obj));
}

// Deletes the rows along with the menu, so MenuItem pointers handed out by menu_add_item are dead
// afterwards.
void menu_free(Menu* menu) {
    lv_obj_delete(&menu_checked(menu)->base.obj);
}

Widget* menu_get_base(Menu* menu) {
    return &menu_checked(menu)->base;
}

MenuItem* menu_add_item(Menu* menu, const char* label, const char* sub_label, const void* icon,
                        uint32_t index, MenuItemCallback callback, void* context) {
    menu_checked(menu);
    mivo_check(label);
    mivo_check(icon);
    auto* item = reinterpret_cast<MenuItem*>(menu_create(&menu_item_lvgl_class, &menu->base.obj));
    lv_obj_t* row = &item->obj;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    // Makes LVGL scroll the row into view when it gets the focus, which a list longer than the
    // screen depends on.
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    // The flex row places its children in creation order: icon, label, sub label, arrow.
    item->icon = menu_create(&menu_icon_lvgl_class, row);
    lv_image_set_src(item->icon, icon);
    item->label = lv_label_create(row);
    lv_label_set_text(item->label, label);
    // The label takes all the width left over, which pushes the sub label and arrow to the right
    // end.
    lv_obj_set_flex_grow(item->label, 1);
    item->sub_label = menu_create(&menu_sublabel_lvgl_class, row);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_CLIP);
    if(sub_label && sub_label[0])
        lv_label_set_text(item->sub_label, sub_label);
    item->arrow = menu_create(&menu_arrow_lvgl_class, row);
    // Tests the pointer alone, unlike the text above: an empty string still gives ">", only NULL
    // gives an empty arrow. The object is created either way because the focus handler marks it.
    lv_label_set_text(item->arrow, sub_label ? ">" : "");

    item->index = index;
    item->callback = callback;
    item->context = context;
    lv_obj_add_event_cb(row, menu_item_focus_event, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(row, menu_item_focus_event, LV_EVENT_DEFOCUSED, nullptr);
    // Must come last. LVGL focuses the first object added to an empty group at once, and that
    // event reaches the handler, which uses the icon, sub label and arrow.
    lv_group_add_obj(menu->group, row);
    return item;
}

// Worked out from the group alone; the index given to menu_add_item is not consulted.
uint32_t menu_get_selected_item_index(Menu* menu) {
    return focus_list_selected(menu_checked(menu)->group);
}

void menu_set_selected_item_index(Menu* menu, uint32_t index) {
    focus_list_select(menu_checked(menu)->group, index);
}

// The cast holds only for a Widget that is the base of a Menu, so this callback must not be
// installed on other widgets.
bool menu_input_callback(Widget* widget, const InputEvent* event) {
    mivo_check(widget);
    return focus_list_input(reinterpret_cast<Menu*>(widget)->group, event, menu_item_activate);
}

} // extern "C"
