// Flex layout widget.
#include "flex_layout.h"

#include "core/check.h"

namespace {

FlexLayout* flex_layout_checked(FlexLayout* layout) {
    mivo_check(layout);
    return layout;
}

// Two answers are enough because flex_layout_alloc refuses the wrapping and reversed flows:
// whatever is not a column is a plain row.
bool flex_layout_is_column(lv_obj_t* obj) {
    return lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) == LV_FLEX_FLOW_COLUMN;
}

// Stretches a new direct child across the flow: full width in a column, full height in a row. This
// happens once, at creation, so a size the caller sets afterwards stays in force.
void flex_layout_child_created(lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    auto* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
    if(!child || lv_obj_get_parent(child) != obj)
        return;
    if(flex_layout_is_column(obj))
        lv_obj_set_width(child, LV_PCT(100));
    else
        lv_obj_set_height(child, LV_PCT(100));
}

void flex_layout_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_add_event_cb(obj, flex_layout_child_created, LV_EVENT_CHILD_CREATED, nullptr);
}

} // namespace

extern "C" {

const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = flex_layout_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-flex-layout",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(FlexLayout),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Creating the object allocates it and initialising it runs the constructor. The flow is set
// before the layout is returned, so the first child added already sees the right direction in
// flex_layout_child_created.
FlexLayout* flex_layout_alloc(Widget* parent, uint32_t flow) {
    mivo_check(parent);
    mivo_check(flow <= LV_FLEX_FLOW_COLUMN);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    lv_obj_set_flex_flow(obj, static_cast<lv_flex_flow_t>(flow));
    return reinterpret_cast<FlexLayout*>(obj);
}

void flex_layout_free(FlexLayout* layout) {
    lv_obj_delete(&flex_layout_checked(layout)->base.obj);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    return &flex_layout_checked(layout)->base;
}

// LVGL names the gaps after what they separate: pad_row lies between items stacked vertically,
// pad_column between items side by side. The choice must follow the flow, or the spacing would
// have no visible effect.
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    lv_obj_t* obj = &flex_layout_checked(layout)->base.obj;
    if(flex_layout_is_column(obj))
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN);
    else
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN);
}

// Grow values are shares of the free space along the flow: with 90 pixels left over, children with
// grow 1 and 2 get 30 and 60. A null child halts, whereas a child of another parent is ignored
// without notice.
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    flex_layout_checked(layout);
    mivo_check(child);
    if(lv_obj_get_parent(&child->obj) != &layout->base.obj)
        return;
    lv_obj_set_flex_grow(&child->obj, grow);
}

} // extern "C"
