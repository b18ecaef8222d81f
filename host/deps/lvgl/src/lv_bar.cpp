// The bar: the main part is the object's background; the indicator is drawn
// in the content area (main padding taken off) with the indicator part's
// styles, its length (value - min) / (max - min) of that area along the
// longer side. Values are set at once: the animation is not drawn.
#include "lv_internal.hpp"

namespace {

// Implements a widget that shows a value within a range as a filled part of its box. The setters
// keep the value inside the range and invalidate the object; nothing is drawn until its draw event
// arrives. The handler then works out the filled rectangle from the current value, mode,
// orientation and padding, and draws it over the background. The casts between object and bar rely
// on the object record lying at the start of lv_bar_t.
lv_bar_t* bar_of(lv_obj_t* obj) {
    return reinterpret_cast<lv_bar_t*>(obj);
}
const lv_bar_t* bar_of(const lv_obj_t* obj) {
    return reinterpret_cast<const lv_bar_t*>(obj);
}

void bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_bar_t* b = bar_of(obj);
    b->min_value = 0;
    b->max_value = 100;
    b->cur_value = 0;
    b->start_value = 0;
    b->mode = LV_BAR_MODE_NORMAL;
    b->orientation = LV_BAR_ORIENTATION_AUTO;
    // An empty area, since x2 is below x1, until the first draw event computes the real one.
    b->indic_area = lv_area_t{0, 0, -1, -1};
    lv_obj_remove_flag(obj, lv_obj_flag_t(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE |
                                          LV_OBJ_FLAG_SCROLL_ON_FOCUS));
}

// The minimum is applied last and would win if the bounds were crossed; lv_bar_set_range keeps
// them in order.
int32_t clamp(const lv_bar_t* b, int32_t v) {
    return LV_MAX(b->min_value, LV_MIN(b->max_value, v));
}

// Position of value v along a side of length len.
int32_t along(const lv_bar_t* b, int32_t v, int32_t len) {
    // 64 bits, because the distance between two int32_t bounds can exceed int32_t.
    int64_t range = int64_t(b->max_value) - b->min_value;
    // lv_bar_set_range accepts equal bounds, which would otherwise divide by zero here.
    if(range <= 0)
        return 0;
    // Multiplies before dividing to keep precision, and rounds toward zero: 1 in 0..3 along 10
    // pixels gives 3.
    return int32_t((int64_t(len) * (int64_t(v) - b->min_value)) / range);
}

// Returns the filled rectangle in the same coordinates as obj->coords. With content x 0..199,
// range 0..100 and value 25, it spans x 0..49.
lv_area_t indicator_area(lv_obj_t* obj) {
    const lv_bar_t* b = bar_of(obj);
    lv_area_t c = obj->coords;
    c.x1 += lv_obj_get_style_pad_left(obj, LV_PART_MAIN);
    c.x2 -= lv_obj_get_style_pad_right(obj, LV_PART_MAIN);
    c.y1 += lv_obj_get_style_pad_top(obj, LV_PART_MAIN);
    c.y2 -= lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN);
    int32_t w = lv_area_get_width(&c), h = lv_area_get_height(&c);
    // With automatic orientation a square bar counts as horizontal.
    bool hor = b->orientation == LV_BAR_ORIENTATION_HORIZONTAL ||
               (b->orientation == LV_BAR_ORIENTATION_AUTO && w >= h);
    int32_t start = b->mode == LV_BAR_MODE_RANGE ? b->start_value : b->min_value;
    // Symmetrical bars grow from zero, or from the bound nearest to zero when the range leaves it
    // out. In -50..50 with width 200, the value -25 fills x offsets 50..99.
    if(b->mode == LV_BAR_MODE_SYMMETRICAL)
        start = clamp(b, 0);
    // Ordered, because in symmetrical mode the value may lie below the start.
    int32_t lo = LV_MIN(start, b->cur_value), hi = LV_MAX(start, b->cur_value);
    lv_area_t a = c;
    if(hor) {
        a.x1 = c.x1 + along(b, lo, w);
        a.x2 = c.x1 + along(b, hi, w) - 1;
    } else {
        // vertical bars grow upwards
        a.y2 = c.y2 - along(b, lo, h);
        // The + 1 makes up for inclusive corners: with rows 0..99 and a quarter filled, y runs
        // from 75 to 99, which is 25 rows.
        a.y1 = c.y2 - along(b, hi, h) + 1;
    }
    return a;
}

void bar_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class goes first so that its background lies under the indicator; any result other
    // than OK ends the handling.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK)
        return;
    if(lv_event_get_code(e) != LV_EVENT_DRAW_MAIN)
        return;
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    lv_bar_t* b = bar_of(obj);
    lv_area_t a = indicator_area(obj);
    b->indic_area = a;
    // When the value equals the start, the end falls one pixel before the beginning and there is
    // nothing to draw.
    if(a.x2 < a.x1 || a.y2 < a.y1)
        return;
    lv_layer_t* layer = lv_event_get_layer(e);
    lvh::Layer* t = lvh::layer_impl(layer);
    lv_draw_rect_dsc_t d;
    lv_draw_rect_dsc_init(&d);
    d.radius = lv_obj_get_style_radius(obj, LV_PART_INDICATOR);
    d.bg_color = lv_obj_get_style_bg_color(obj, LV_PART_INDICATOR);
    // Scales the style's opacity by the layer's, rounding to nearest: 255 on a layer of 128 gives
    // 128. The product needs the wider type before it is divided back to 8 bits.
    d.bg_opa =
        lv_opa_t((uint32_t(lv_obj_get_style_bg_opa(obj, LV_PART_INDICATOR)) * t->opa + 127) / 255);
    d.bg_grad_dir = lv_obj_get_style_bg_grad_dir(obj, LV_PART_INDICATOR);
    d.bg_grad_color = lv_obj_get_style_bg_grad_color(obj, LV_PART_INDICATOR);
    d.border_width = lv_obj_get_style_border_width(obj, LV_PART_INDICATOR);
    d.border_color = lv_obj_get_style_border_color(obj, LV_PART_INDICATOR);
    d.border_opa = lv_opa_t(
        (uint32_t(lv_obj_get_style_border_opa(obj, LV_PART_INDICATOR)) * t->opa + 127) / 255);
    d.border_side = lv_obj_get_style_border_side(obj, LV_PART_INDICATOR);
    lv_draw_rect(layer, &d, &a);
}

} // namespace

extern "C" {

// The default size works out to 260 by 13. instance_size must cover the whole lv_bar_t, because
// the constructor writes the fields behind the base object.
const lv_obj_class_t lv_bar_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = bar_event,
    .user_data = nullptr,
    .name = "lv_bar",
    .width_def = LV_DPI_DEF * 2,
    .height_def = LV_DPI_DEF / 10,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_bar_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    LV_UNUSED(anim);
    lv_bar_t* b = bar_of(obj);
    // In range mode the value also cannot go below the start, so the two ends never cross; an
    // unchanged value returns early and causes no redraw.
    value = clamp(b, value);
    if(b->mode == LV_BAR_MODE_RANGE && value < b->start_value)
        value = b->start_value;
    if(b->cur_value == value)
        return;
    b->cur_value = value;
    lv_obj_invalidate(obj);
}

void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* b = bar_of(obj);
    if(min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    b->min_value = min;
    b->max_value = max;
    // Must follow the new bounds, because clamp reads them from the bar: a value of 80 becomes 50
    // when the range shrinks to 0..50.
    b->cur_value = clamp(b, b->cur_value);
    b->start_value = clamp(b, b->start_value);
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) {
    return bar_of(obj)->cur_value;
}

int32_t lv_bar_get_min_value(const lv_obj_t* obj) {
    return bar_of(obj)->min_value;
}

int32_t lv_bar_get_max_value(const lv_obj_t* obj) {
    return bar_of(obj)->max_value;
}

} // extern "C"
