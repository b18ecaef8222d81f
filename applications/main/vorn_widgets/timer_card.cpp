/*
 * Builds the timer card as one LVGL widget: a centred column of header row, display mirror and
 * time row. The constructor makes the children once, and LVGL deletes them together with the card.
 * After that, callers change only the time's text and the opacity of the two rows, so hiding one
 * does not move the others. The constructor gives the time label no text, so timer_card_set_time
 * has to follow timer_card_alloc.
 */
#include "timer_card.h"

#include "vorn_widgets_i.h"
#include "vorn_widgets_math.h"

#include "core/check.h"
#include "gui_modules/flex_layout.h"

namespace {

constexpr const char* kLeftImage = "/ext/apps_assets/vorn/images/active_indicator_left_28x7.bin";
constexpr const char* kRightImage = "/ext/apps_assets/vorn/images/active_indicator_right_28x7.bin";

TimerCard* timer_card_checked(TimerCard* card) {
    mivo_check(card != nullptr);
    return card;
}

// The FlexLayout pointer is not kept: the row is a child of parent and lives as long as it does.
Widget* timer_card_row(Widget* parent, int32_t spacing) {
    FlexLayout* row = flex_layout_alloc(parent, LV_FLEX_FLOW_ROW);
    flex_layout_set_spacing(row, spacing);
    Widget* base = flex_layout_get_base(row);
    widget_set_size(base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    return base;
}

// A row's items keep their own height, so the row can align them (the flex
// layout gives each new child the row's height).
void timer_card_own_height(Widget* item) {
    lv_obj_set_height(&item->obj, LV_SIZE_CONTENT);
}

// The colour is set once here, before a show call can run, because setting it also writes the
// label's text opacity and would undo an earlier hide.
Label* timer_card_small_text(Widget* parent, const char* text) {
    Label* label = label_alloc(parent);
    label_set_text_font_size(label, LabelFontSizeSmall);
    label_set_text_color(label, vorn_widgets_black);
    label_set_text(label, text);
    return label;
}

void timer_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* card = reinterpret_cast<TimerCard*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    Widget* header = timer_card_row(&card->base, 4);
    lv_obj_set_flex_align(&header->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER,
                          LV_FLEX_ALIGN_CENTER);
    card->left_image = image_alloc(header);
    image_set_source(card->left_image, kLeftImage);
    card->top_static_text = timer_card_small_text(header, "ACTIVE");
    card->right_image = image_alloc(header);
    image_set_source(card->right_image, kRightImage);
    timer_card_own_height(image_get_base(card->left_image));
    timer_card_own_height(label_get_base(card->top_static_text));
    timer_card_own_height(image_get_base(card->right_image));

    card->display_mirror = display_mirror_alloc(&card->base);
    lv_obj_t* mirror = &display_mirror_get_base(card->display_mirror)->obj;
    // The mirror hugs the doubled front frame; its class default of the
    // whole parent would leave nothing for the rows around it.
    lv_obj_set_size(mirror, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_style_radius(mirror, 6, LV_PART_MAIN);
    // A radius alone rounds only the background; clip_corner also cuts the mirrored picture at the
    // corners.
    lv_obj_set_style_clip_corner(mirror, true, LV_PART_MAIN);
    // Over the opaque black background the padding shows as a frame, 1 pixel at the sides and 2
    // above and below, so the mirror is 2 wider and 4 higher than its content.
    lv_obj_set_style_pad_left(mirror, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_right(mirror, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_top(mirror, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(mirror, 2, LV_PART_MAIN);
    lv_obj_set_style_bg_color(mirror, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(mirror, LV_OPA_COVER, LV_PART_MAIN);

    Widget* bottom = timer_card_row(&card->base, 2);
    lv_obj_set_flex_align(&bottom->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_set_style_bg_opa(&bottom->obj, LV_OPA_TRANSP, LV_PART_MAIN);
    // Takes 2 pixels off the row's space above and below, which draws it closer to the mirror.
    lv_obj_set_style_margin_ver(&bottom->obj, -2, LV_PART_MAIN);
    card->bottom_timer_text = label_alloc(bottom);
    label_set_text_color(card->bottom_timer_text, vorn_widgets_black);
    card->bottom_static_text = timer_card_small_text(bottom, "LEFT");
    timer_card_own_height(label_get_base(card->bottom_timer_text));
    timer_card_own_height(label_get_base(card->bottom_static_text));
    // A translate shifts the word after the layout is done, so the row's size and the time label
    // stay as they are.
    lv_obj_set_style_translate_y(&label_get_base(card->bottom_static_text)->obj, -2, LV_PART_MAIN);
}

// On the LVGL objects that draw: the text colour of a label sets its own
// text opacity there, and an image's opacity is not inherited.
void timer_card_set_text_opa(Label* label, bool shown) {
    lv_obj_set_style_text_opa(label->label, shown ? LV_OPA_COVER : LV_OPA_TRANSP, LV_PART_MAIN);
}

void timer_card_set_image_opa(Image* image, bool shown) {
    lv_obj_set_style_image_opa(image->image, shown ? LV_OPA_COVER : LV_OPA_TRANSP, LV_PART_MAIN);
}

} // namespace

extern "C" {

// instance_size has to cover the whole TimerCard: LVGL allocates that many bytes and the
// constructor stores its pointers behind the base.
const lv_obj_class_t timer_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_card_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-timer-card",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerCard),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TimerCard* timer_card_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    // This call only allocates the object and links it to the parent; lv_obj_class_init_obj then
    // runs the constructors, base class first, and so fills in the child pointers.
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_card_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TimerCard*>(obj);
}

Widget* timer_card_get_base(TimerCard* card) {
    return &timer_card_checked(card)->base;
}

// Works through opacity because LVGL's flex layout skips objects with the hidden flag, and the
// column would close up and shift the mirror.
void timer_card_show_header(TimerCard* card, bool shown) {
    timer_card_checked(card);
    timer_card_set_text_opa(card->top_static_text, shown);
    timer_card_set_image_opa(card->left_image, shown);
    timer_card_set_image_opa(card->right_image, shown);
}

void timer_card_show_time(TimerCard* card, bool shown) {
    timer_card_checked(card);
    timer_card_set_text_opa(card->bottom_timer_text, shown);
    timer_card_set_text_opa(card->bottom_static_text, shown);
}

void timer_card_set_time(TimerCard* card, uint32_t seconds) {
    timer_card_checked(card);
    // Sixteen bytes hold the longest result: 4294967295 seconds give "1193046:28:15", 13
    // characters and the terminator.
    char text[16];
    timer_card_format_time(seconds, text, sizeof(text));
    label_set_text(card->bottom_timer_text, text);
}

} // extern "C"
