// Widget base class: LVGL object class, setters and the input walk.
#include "widget.h"

#include "core/check.h"

namespace {

// Halts on null before LVGL sees the pointer; functions that go on to use widget->obj directly
// depend on this call having come first.
lv_obj_t* widget_obj(Widget* widget) {
    mivo_check(widget);
    return &widget->obj;
}

void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Scrolling by keys is opt-in through widget_set_scrollbar_mode.
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

// Size styles changed: told to the object as LVGL does, so a module whose
// children follow its size rule (the label) sees a fixed size turn back
// into content size even when the box does not change at once.
void widget_size_style_changed(lv_obj_t* obj) {
    lv_obj_send_event(obj, LV_EVENT_STYLE_CHANGED, nullptr);
}

// The user data points to a bool in the stack frame of a running widget_input call, so this
// callback must be off the object before that call returns.
void widget_input_deleted(lv_event_t* e) {
    *static_cast<bool*>(lv_event_get_user_data(e)) = true;
}

} // namespace

extern "C" {

// instance_size covers the whole Widget, so the input callback behind the lv_obj_t gets its own
// storage. The 100% defaults apply until a size is set.
const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The first LVGL call allocates the object and links it into parent, the second runs the
// constructors. The cast is valid because obj is the first member. The parent owns the result, so
// deleting the parent deletes the widget too.
Widget* widget_alloc(lv_obj_t* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, parent);
    lv_obj_class_init_obj(obj);
    Widget* widget = reinterpret_cast<Widget*>(obj);
    widget->input_feed_callback = nullptr;
    return widget;
}

void widget_free(Widget* widget) {
    lv_obj_delete(widget_obj(widget));
}

// Hiding also cuts the widget and its subtree off from input, because widget_input returns at once
// on this flag.
void widget_set_visible(Widget* widget, bool visible) {
    lv_obj_set_flag(widget_obj(widget), LV_OBJ_FLAG_HIDDEN, !visible);
}

// Looks at the widget's own flag only: a widget under a hidden parent still reports true.
bool widget_is_visible(Widget* widget) {
    return !lv_obj_has_flag(widget_obj(widget), LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    lv_obj_set_flag(widget_obj(widget), LV_OBJ_FLAG_IGNORE_LAYOUT, ignore);
}

void widget_set_width(Widget* widget, int32_t width) {
    lv_obj_set_width(widget_obj(widget), width);
    widget_size_style_changed(&widget->obj);
}

void widget_set_height(Widget* widget, int32_t height) {
    lv_obj_set_height(widget_obj(widget), height);
    widget_size_style_changed(&widget->obj);
}

void widget_set_size(Widget* widget, int32_t width, int32_t height) {
    lv_obj_set_size(widget_obj(widget), width, height);
    widget_size_style_changed(&widget->obj);
}

int32_t widget_get_width(Widget* widget) {
    return lv_obj_get_width(widget_obj(widget));
}

int32_t widget_get_height(Widget* widget) {
    return lv_obj_get_height(widget_obj(widget));
}

void widget_set_width_content(Widget* widget) {
    lv_obj_set_width(widget_obj(widget), LV_SIZE_CONTENT);
    widget_size_style_changed(&widget->obj);
}

void widget_set_height_content(Widget* widget) {
    lv_obj_set_height(widget_obj(widget), LV_SIZE_CONTENT);
    widget_size_style_changed(&widget->obj);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    lv_obj_set_y(widget_obj(widget), y);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    lv_obj_set_pos(widget_obj(widget), x, y);
}

void widget_set_align(Widget* widget, Align align) {
    lv_obj_t* obj = widget_obj(widget);
    // The unsigned cast turns a negative value into a large one, so one comparison covers both
    // ends; AlignMax (10) fails it. The value is then cast, not translated, so Align and
    // lv_align_t must keep equal numbers.
    mivo_check(static_cast<uint32_t>(align) <= AlignCenter);
    lv_obj_set_align(obj, static_cast<lv_align_t>(align));
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    lv_obj_t* obj = widget_obj(widget);
    mivo_check(static_cast<uint32_t>(mode) <= WidgetScrollBarModeAuto);
    lv_obj_set_scrollbar_mode(obj, static_cast<lv_scrollbar_mode_t>(mode));
}

void widget_set_background_color(Widget* widget, Color color) {
    lv_obj_t* obj = widget_obj(widget);
    lv_obj_set_style_bg_color(obj, lv_color_make(color.r, color.g, color.b), LV_PART_MAIN);
    // Alpha is passed on unscaled: 0 is fully transparent, 255 fully opaque.
    lv_obj_set_style_bg_opa(obj, color.a, LV_PART_MAIN);
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_obj_t* obj = widget_obj(widget);
    lv_obj_set_style_pad_left(obj, left, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, right, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, top, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, bottom, LV_PART_MAIN);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    lv_obj_t* obj = widget_obj(widget);
    mivo_check(static_cast<uint32_t>(mode) <= WidgetBlendModeDifference);
    lv_obj_set_style_blend_mode(obj, static_cast<lv_blend_mode_t>(mode), LV_PART_MAIN);
}

void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    mivo_check(widget);
    widget->input_feed_callback = callback;
}

// Joins one horizontal and one vertical bit: AlignTopRight gives 4 | 8 = 12, AlignCenter 2 | 16 =
// 18. AlignDefault counts as top left.
uint32_t widget_align_to_bitmask(Align align) {
    switch(align) {
        case AlignDefault:
        case AlignTopLeft:
            return AlignBitmaskLeft | AlignBitmaskTop;
        case AlignTopMid:
            return AlignBitmaskHorCenter | AlignBitmaskTop;
        case AlignTopRight:
            return AlignBitmaskRight | AlignBitmaskTop;
        case AlignBottomLeft:
            return AlignBitmaskLeft | AlignBitmaskBottom;
        case AlignBottomMid:
            return AlignBitmaskHorCenter | AlignBitmaskBottom;
        case AlignBottomRight:
            return AlignBitmaskRight | AlignBitmaskBottom;
        case AlignLeftMid:
            return AlignBitmaskLeft | AlignBitmaskVerCenter;
        case AlignRightMid:
            return AlignBitmaskRight | AlignBitmaskVerCenter;
        case AlignCenter:
            return AlignBitmaskHorCenter | AlignBitmaskVerCenter;
        default:
            break;
    }
    mivo_crash(MIVO_CRASH_MESSAGE_CHECK);
}

bool widget_is_widget(const lv_obj_t* obj) {
    if(!obj)
        return false;
    // Walks up the base classes until the chain ends in null. A true result is what permits
    // casting the object to Widget, so a derived class must keep a Widget at the start of its
    // instance.
    for(const lv_obj_class_t* c = lv_obj_get_class(obj); c; c = c->base_class)
        if(c == &widget_lvgl_class)
            return true;
    return false;
}

bool widget_input_feed_default(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = widget_obj(widget);
    mivo_check(event);
    if(lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF)
        return false;
    if(event->type != InputTypeShort)
        return false;
    if(event->key != InputKeyUp && event->key != InputKeyDown)
        return false;
    lv_display_t* display = lv_obj_get_display(obj);
    if(!display)
        return false;
    // One press moves by an eighth of the screen height: 64 pixels give 8. LVGL bounds the move to
    // the content, and the event counts as consumed even if nothing moved.
    int32_t step = lv_display_get_vertical_resolution(display) / 8;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    return true;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = widget_obj(widget);
    mivo_check(event);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN))
        return false;
    // The widget's own handler goes first, and true from it keeps the event from the children. A
    // handler that deletes its own widget has to return true, since the code below goes on using
    // obj.
    if(widget->input_feed_callback && widget->input_feed_callback(widget, event))
        return true;

    bool consumed = false;
    const uint32_t count = lv_obj_get_child_count(obj);
    if(count > 0) {
        // A child's handler may delete this widget (choosing a menu item
        // often closes the whole view): then nothing of it is touched again.
        bool deleted = false;
        lv_obj_add_event_cb(obj, widget_input_deleted, LV_EVENT_DELETE, &deleted);
        // A child that consumes the event does not end the loop: later siblings are offered it
        // too, and consumed joins their answers.
        for(uint32_t i = 0; i < count; i++) {
            lv_obj_t* child = lv_obj_get_child(obj, static_cast<int32_t>(i));
            // A handler may have deleted a sibling: the index then runs past
            // the end rather than into freed memory.
            if(!child)
                break;
            // Plain LVGL objects carry no input callback, so they are passed over together with
            // whatever lies below them.
            if(!widget_is_widget(child))
                continue;
            if(widget_input(reinterpret_cast<Widget*>(child), event))
                consumed = true;
            // The callback went away with the object, so there is nothing left to remove on this
            // path.
            if(deleted)
                return consumed;
        }
        // The callback holds a pointer to the local flag and must come off before this frame ends.
        // Matching on that pointer leaves alone a registration made by another widget_input call
        // on the same object.
        lv_obj_remove_event_cb_with_user_data(obj, widget_input_deleted, &deleted);
    }
    if(consumed)
        return true;
    // Default scrolling comes last, so a scrollable widget further down the tree gets the keys
    // before this one.
    return widget_input_feed_default(widget, event);
}

} // extern "C"
