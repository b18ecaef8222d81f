// Navigation bar widget.
#include "nav_bar.h"

#include <string>
#include <vector>

#include "core/check.h"

// Shows an optional image and text followed by a trail of location names in a flex row. The
// constructor creates the three child objects hidden, and each setter reveals its own when there
// is something to show. Pushing and popping change a stack of borrowed name pointers, held here
// behind a pointer so that the C header needs no vector, and the whole trail text is then rebuilt
// from that stack.
struct NavBarLocations {
    std::vector<const char*> names;
};

namespace {

constexpr uint32_t nav_bar_grey = 0x777777;

NavBar* nav_bar_checked(NavBar* nav_bar) {
    mivo_check(nav_bar);
    return nav_bar;
}

// Labels start hidden because the flex layout skips hidden children, so an unused one takes
// neither width nor column gap.
lv_obj_t* nav_bar_small_label(lv_obj_t* parent) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(label), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(nav_bar_grey), LV_PART_MAIN);
    lv_obj_add_flag(label, LV_OBJ_FLAG_HIDDEN);
    return label;
}

void nav_bar_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* nav_bar = reinterpret_cast<NavBar*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, 3, LV_PART_MAIN);
    nav_bar->header_image = lv_image_create(obj);
    lv_obj_add_flag(nav_bar->header_image, LV_OBJ_FLAG_HIDDEN);
    nav_bar->header_label = nav_bar_small_label(obj);
    lv_obj_set_style_text_align(nav_bar->header_label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN);
    nav_bar->breadcrumbs_label = nav_bar_small_label(obj);
    // Without recolouring, the colour marks that nav_bar_update_breadcrumbs puts in the text would
    // be shown as plain characters.
    lv_label_set_recolor(nav_bar->breadcrumbs_label, true);
    nav_bar->locations = new NavBarLocations;
}

// Frees the stack only; the names in it belong to the callers.
void nav_bar_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* nav_bar = reinterpret_cast<NavBar*>(obj);
    delete nav_bar->locations;
    nav_bar->locations = nullptr;
}

void nav_bar_update_breadcrumbs(NavBar* nav_bar) {
    const auto& names = nav_bar->locations->names;
    if(names.empty()) {
        lv_label_set_text(nav_bar->breadcrumbs_label, "");
        lv_obj_add_flag(nav_bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    std::string text;
    // Covers every name but the last. Names "A" and "B" give ">  A  >  #FFFFFF B #": A stays in
    // the label's grey and B, the current location, is drawn white.
    for(size_t i = 0; i + 1 < names.size(); i++)
        text += std::string(">  ") + names[i] + "  ";
    // In LVGL's recolour syntax the space after the hex digits ends the colour code and the
    // closing # returns to the label's colour. back() needs the empty case to have returned above.
    text += std::string(">  #FFFFFF ") + names.back() + " #";
    lv_label_set_text(nav_bar->breadcrumbs_label, text.c_str());
    lv_obj_remove_flag(nav_bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

} // namespace

extern "C" {

const lv_obj_class_t nav_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nav_bar_constructor,
    .destructor_cb = nav_bar_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-nav-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(NavBar),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

NavBar* nav_bar_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&nav_bar_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<NavBar*>(obj);
}

void nav_bar_free(NavBar* nav_bar) {
    lv_obj_delete(&nav_bar_checked(nav_bar)->base.obj);
}

Widget* nav_bar_get_base(NavBar* nav_bar) {
    return &nav_bar_checked(nav_bar)->base;
}

void nav_bar_set_header_image(NavBar* nav_bar, const void* source) {
    nav_bar_checked(nav_bar);
    lv_image_set_src(nav_bar->header_image, source);
    // The last argument is the flag's new state, so NULL hides the image and a source shows it
    // again.
    lv_obj_set_flag(nav_bar->header_image, LV_OBJ_FLAG_HIDDEN, source == nullptr);
}

void nav_bar_set_header_text(NavBar* nav_bar, const char* text) {
    nav_bar_checked(nav_bar);
    lv_label_set_text(nav_bar->header_label, text ? text : "");
    // Only NULL hides the label; an empty string leaves it visible with no text.
    lv_obj_set_flag(nav_bar->header_label, LV_OBJ_FLAG_HIDDEN, text == nullptr);
}

void nav_bar_push_location(NavBar* nav_bar, const char* name) {
    nav_bar_checked(nav_bar);
    mivo_check(name);
    // Stores the pointer, and each later push or pop reads the name again, so the caller must not
    // reuse the buffer while the name is on the stack.
    nav_bar->locations->names.push_back(name);
    nav_bar_update_breadcrumbs(nav_bar);
}

void nav_bar_pop_location(NavBar* nav_bar) {
    nav_bar_checked(nav_bar);
    // Checked first because pop_back on an empty vector is undefined.
    mivo_check(!nav_bar->locations->names.empty());
    nav_bar->locations->names.pop_back();
    nav_bar_update_breadcrumbs(nav_bar);
}

} // extern "C"
