// Matter code view widget.
#include "matter_code_view.h"

#include <cstring>

#include "core/check.h"
#include "lvgl_addons/lv_fonts.h"

namespace {

// Side of the QR code in pixels, quiet of the text it carries.
constexpr int32_t kQrSize = 50;

MatterCodeView* matter_code_view_checked(MatterCodeView* view) {
    mivo_check(view != nullptr);
    return view;
}

// Creates an object in LVGL's two steps: the first allocates instance_size bytes under the parent,
// the second runs the constructors from the base class down. It serves the card and its parts
// alike, so creating the card re-enters it from the constructor below.
lv_obj_t* matter_code_view_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Derives a class that differs from its base in name and defaults only. With no constructor of its
// own the base constructor does all the work, so instance_size must be the size of the base's
// struct. lv_obj_has_class still finds the base, while lv_obj_check_type matches only the derived
// class.
constexpr lv_obj_class_t part_class(const lv_obj_class_t* base, const char* name,
                                    uint32_t instance_size) {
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

const lv_obj_class_t matter_code_view_logo_class =
    part_class(&lv_image_class, "matter-code-view-logo", sizeof(lv_image_t));
const lv_obj_class_t matter_code_view_wordmark_class =
    part_class(&lv_label_class, "matter-code-view-wordmark", sizeof(lv_label_t));
const lv_obj_class_t matter_code_view_man_title_class =
    part_class(&lv_label_class, "matter-code-view-man-title", sizeof(lv_label_t));
const lv_obj_class_t matter_code_view_man_code_class =
    part_class(&lv_label_class, "matter-code-view-man-code", sizeof(lv_label_t));
const lv_obj_class_t matter_code_view_qr_code_class =
    part_class(&lv_qrcode_class, "matter-code-view-qr-code", sizeof(lv_qrcode_t));

void matter_code_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // Valid because the Widget, and in it the lv_obj_t, sits at the very start of MatterCodeView.
    auto* view = reinterpret_cast<MatterCodeView*>(obj);
    lv_obj_set_style_radius(obj, 4, 0);
    // Children are aligned inside this padding, so an offset of 0 below means 6 px in from the
    // card's edge.
    lv_obj_set_style_pad_all(obj, 6, 0);
    lv_obj_set_style_bg_color(obj, lv_color_hex(0xFFFFFF), 0);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, 0);

    view->logo = matter_code_view_create(&matter_code_view_logo_class, obj);
    lv_obj_align(view->logo, LV_ALIGN_TOP_LEFT, 0, 0);
    view->wordmark = matter_code_view_create(&matter_code_view_wordmark_class, obj);
    lv_label_set_text(view->wordmark, "matter");
    lv_obj_set_style_text_color(view->wordmark, lv_color_hex(0x000000), 0);
    lv_obj_set_style_text_font(view->wordmark, &lv_font_ark_regular_12, 0);
    // Counted from the same left edge as the logo; a logo wider than 19 px would run into the
    // word.
    lv_obj_align(view->wordmark, LV_ALIGN_TOP_LEFT, 19, 0);
    view->man_title = matter_code_view_create(&matter_code_view_man_title_class, obj);
    lv_label_set_text(view->man_title, "Manual code");
    lv_obj_set_style_text_color(view->man_title, lv_color_hex(0x444444), 0);
    // Raised by 11 px to leave the bottom row to the code itself.
    lv_obj_align(view->man_title, LV_ALIGN_BOTTOM_LEFT, 0, -11);
    view->man_code = matter_code_view_create(&matter_code_view_man_code_class, obj);
    // A new LVGL label shows a default text; emptying it keeps the row blank until the codes are
    // set.
    lv_label_set_text(view->man_code, "");
    lv_obj_set_style_text_color(view->man_code, lv_color_hex(0x000000), 0);
    lv_obj_set_style_text_font(view->man_code, &lv_font_ark_numerals_condensed_10, 0);
    lv_obj_align(view->man_code, LV_ALIGN_BOTTOM_LEFT, 0, 0);
    view->qr_code = matter_code_view_create(&matter_code_view_qr_code_class, obj);
    lv_obj_align(view->qr_code, LV_ALIGN_RIGHT_MID, 0, 0);
}

} // namespace

extern "C" {

// LVGL allocates instance_size bytes for the object, so it must cover the whole MatterCodeView and
// not just its Widget base. The percentages make the card fill its parent.
const lv_obj_class_t matter_code_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = matter_code_view_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-status-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(MatterCodeView),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

MatterCodeView* matter_code_view_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    return reinterpret_cast<MatterCodeView*>(
        matter_code_view_create(&matter_code_view_lvgl_class, &parent->obj));
}

// Deleting the card's object deletes the parts as its children and releases the view's memory, so
// the pointer is dead afterwards.
void matter_code_view_free(MatterCodeView* view) {
    lv_obj_delete(&matter_code_view_checked(view)->base.obj);
}

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path) {
    matter_code_view_checked(view);
    mivo_check(path != nullptr);
    lv_image_set_src(view->logo, path);
}

// Both texts may be freed on return: the label keeps a copy and the QR code is drawn at once.
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text,
                                const char* manual_code) {
    matter_code_view_checked(view);
    mivo_check(qr_text != nullptr && manual_code != nullptr);
    lv_label_set_text(view->man_code, manual_code);
    // Must come before the update, because setting the size creates the buffer the code is drawn
    // into.
    lv_qrcode_set_size(view->qr_code, kQrSize);
    lv_qrcode_update(view->qr_code, qr_text, static_cast<uint32_t>(std::strlen(qr_text)));
}

} // extern "C"
