// Submenu widget.
#include "submenu.h"

#include "core/check.h"
#include "focus_list_i.h"

namespace {

// The label keeps a pointer to this text rather than a copy, so the text has to outlive the items;
// a string literal does.
constexpr const char* submenu_cursor_text = "\xE2\x96\xB9"; // U+25B9

Submenu* submenu_checked(Submenu* submenu) {
    mivo_check(submenu);
    return submenu;
}

// LVGL runs this from lv_obj_class_init_obj, after the base class constructors, so the handler set
// here replaces one the base may have set. The cast needs base to stay the first member of
// Submenu.
void submenu_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* submenu = reinterpret_cast<Submenu*>(obj);
    submenu->group = focus_list_setup(obj);
    submenu->base.input_feed_callback = submenu_input_callback;
}

// The group is not a child object, so deleting the widget would leave it behind. LVGL has already
// deleted the items when this runs.
void submenu_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* submenu = reinterpret_cast<Submenu*>(obj);
    lv_group_delete(submenu->group);
    submenu->group = nullptr;
}

void submenu_item_focus_event(lv_event_t* e) {
    auto* item = static_cast<SubmenuItem*>(lv_event_get_current_target(e));
    // An item leaving its group while deleted has lost its parts already.
    if(item->obj.is_deleting)
        return;
    // Any code but LV_EVENT_FOCUSED clears the mark, so this handler must be registered for the
    // two focus events alone.
    focus_list_mark(item->cursor, lv_event_get_code(e) == LV_EVENT_FOCUSED);
}

// An item added with a null callback can still take the focus; choosing it does nothing.
void submenu_item_activate(lv_obj_t* obj) {
    auto* item = reinterpret_cast<SubmenuItem*>(obj);
    if(item->callback)
        item->callback(item->index, item->context);
}

// Creation only allocates instance_size bytes and links the object to its parent; the init call
// then applies the theme and runs the constructors. Skipping it would leave a submenu without
// group or key handler.
lv_obj_t* submenu_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

} // namespace

extern "C" {

const lv_obj_class_t submenu_cursor_lvgl_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "submenu-cursor",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t submenu_item_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "submenu-item",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(SubmenuItem),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t submenu_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = submenu_constructor,
    .destructor_cb = submenu_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-submenu",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Submenu),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The submenu is a child of parent and is deleted with it, so submenu_free must not be called
// after the parent is gone.
Submenu* submenu_alloc(Widget* parent) {
    mivo_check(parent);
    return reinterpret_cast<Submenu*>(submenu_create(&submenu_lvgl_class, &parent->obj));
}

void submenu_free(Submenu* submenu) {
    lv_obj_delete(&submenu_checked(submenu)->base.obj);
}

Widget* submenu_get_base(Submenu* submenu) {
    return &submenu_checked(submenu)->base;
}

SubmenuItem* submenu_add_item(Submenu* submenu, const char* label, uint32_t index,
                              SubmenuItemCallback callback, void* context) {
    submenu_checked(submenu);
    mivo_check(label);
    auto* item = reinterpret_cast<SubmenuItem*>(
        submenu_create(&submenu_item_lvgl_class, &submenu->base.obj));
    lv_obj_t* row = &item->obj;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    // Makes the submenu scroll until the newly focused row is in view.
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    item->cursor = submenu_create(&submenu_cursor_lvgl_class, row);
    lv_label_set_text_static(item->cursor, submenu_cursor_text);
    item->label = lv_label_create(row);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
    lv_label_set_text(item->label, label);
    // The label takes the width the cursor leaves free, which gives it a bound to wrap at.
    lv_obj_set_flex_grow(item->label, 1);
    item->index = index;
    item->callback = callback;
    item->context = context;
    lv_obj_add_event_cb(row, submenu_item_focus_event, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(row, submenu_item_focus_event, LV_EVENT_DEFOCUSED, nullptr);
    // The first object in a group is focused at once, so the focus handlers have to be in place
    // before this call, or the first item would show no cursor mark.
    lv_group_add_obj(submenu->group, row);
    return item;
}

bool submenu_input_callback(Widget* widget, const InputEvent* event) {
    mivo_check(widget);
    return focus_list_input(reinterpret_cast<Submenu*>(widget)->group, event,
                            submenu_item_activate);
}

} // extern "C"
