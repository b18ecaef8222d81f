// Title card widget.
#include "title_card.h"

#include "core/check.h"

namespace {

// Returns its argument, so that title_card_free can check and use the pointer in one expression.
TitleCard* title_card_checked(TitleCard* card) {
    mivo_check(card);
    return card;
}

void title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* card = reinterpret_cast<TitleCard*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    // The third value places the row as a whole: LVGL makes it just as tall as its tallest child,
    // so without centring it would sit at the top of the card.
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_image = lv_image_create(obj);
    card->title_label = lv_obj_class_create_obj(&title_card_label_lvgl_class, obj);
    lv_obj_class_init_obj(card->title_label);
    // A local style, which LVGL ranks above a theme's style for the same part and state.
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
}

} // namespace

extern "C" {

// A label class of its own so that the themes can style the title.
const lv_obj_class_t title_card_label_lvgl_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "title-card-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// instance_size has to be that of TitleCard, since the constructor writes its fields into the
// memory LVGL allocates from this number.
const lv_obj_class_t title_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = title_card_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TitleCard),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

TitleCard* title_card_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&title_card_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<TitleCard*>(obj);
}

// Deletes the icon and the label too, as they are children of the card.
void title_card_free(TitleCard* card) {
    lv_obj_delete(&title_card_checked(card)->base.obj);
}

// LVGL copies a path but keeps just the pointer to an lv_image_dsc_t, so a descriptor must stay
// valid while the card shows it.
void title_card_set_icon(TitleCard* card, const void* source) {
    title_card_checked(card);
    mivo_check(source);
    lv_image_set_src(card->icon_image, source);
}

void title_card_set_title(TitleCard* card, const char* title) {
    title_card_checked(card);
    mivo_check(title);
    lv_label_set_text(card->title_label, title);
}

} // extern "C"
