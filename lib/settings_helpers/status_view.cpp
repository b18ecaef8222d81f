// Status view widget.
#include "status_view.h"

#include "core/check.h"

namespace {

// Returns its argument so that the check can stand inside an expression, as in status_view_free.
StatusView* status_view_checked(StatusView* status_view) {
    mivo_check(status_view);
    return status_view;
}

// LVGL creates an object in two steps: the first allocates it for the class, the second runs the
// constructors. For the status view itself the second step therefore calls
// status_view_constructor, which comes back here for each child.
lv_obj_t* status_view_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// LVGL runs the base class constructors first, so the object can already take children here. The
// cast relies on the widget base being the first member of StatusView.
void status_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* view = reinterpret_cast<StatusView*>(obj);
    view->icon = status_view_create(&status_view_icon_lvgl_class, obj);
    view->header = status_view_create(&status_view_header_lvgl_class, obj);
    view->additional_text = status_view_create(&status_view_additional_text_lvgl_class, obj);
}

// The three children are plain LVGL objects with classes of their own, so
// that the themes style them per display.
constexpr lv_obj_class_t child_class(const lv_obj_class_t* base, const char* name,
                                     uint32_t instance_size) {
    // The instance size must cover the base widget's struct, because the base constructor writes
    // its fields into the same memory.
    return {
        .base_class = base,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .user_data = nullptr,
        .name = name,
        .width_def = LV_SIZE_CONTENT,
        .height_def = LV_SIZE_CONTENT,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = instance_size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

} // namespace

extern "C" {

// These constants are visible to other files only because the header declares them extern; a const
// at this level is otherwise local to its file in C++.
const lv_obj_class_t status_view_icon_lvgl_class =
    child_class(&lv_image_class, "status-view-icon", sizeof(lv_image_t));
const lv_obj_class_t status_view_header_lvgl_class =
    child_class(&lv_label_class, "status-view-header", sizeof(lv_label_t));
const lv_obj_class_t status_view_additional_text_lvgl_class =
    child_class(&lv_label_class, "status-view-additional-text", sizeof(lv_label_t));

// The instance size is that of StatusView, which makes room for the three child pointers behind
// the widget base.
const lv_obj_class_t status_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = status_view_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-status-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(StatusView),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

StatusView* status_view_alloc(Widget* parent) {
    mivo_check(parent);
    return reinterpret_cast<StatusView*>(status_view_create(&status_view_lvgl_class, &parent->obj));
}

// LVGL deletes children with their parent, so the icon and both labels go too and their pointers
// must not be used afterwards.
void status_view_free(StatusView* status_view) {
    lv_obj_delete(&status_view_checked(status_view)->base.obj);
}

void status_view_set_icon(StatusView* status_view, const char* path) {
    status_view_checked(status_view);
    mivo_check(path);
    // The old source is dropped first, so the widget holds none when the same path is set again.
    lv_image_set_src(status_view->icon, nullptr);
    lv_image_set_src(status_view->icon, path);
}

void status_view_set_header(StatusView* status_view, const char* text) {
    status_view_checked(status_view);
    mivo_check(text);
    lv_label_set_text(status_view->header, text);
}

// An empty text, not null, is the way to show no second line.
void status_view_set_additional_text(StatusView* status_view, const char* text) {
    status_view_checked(status_view);
    mivo_check(text);
    lv_label_set_text(status_view->additional_text, text);
}

} // extern "C"
