// QR code widget.
#include "qr_code.h"

#include <cstring>

#include "core/check.h"
#include "core/log.h"

// Wraps LVGL's QR code object in a card widget. The constructor creates the code as a child of the
// card, and the size and data setters pass their work on to that child. Because setting the size
// clears the code, set the size first and the data after it. Text that cannot be encoded is
// reported by the return value, while null pointers halt.
#define TAG "QRCode"

namespace {

QRCode* qr_code_checked(QRCode* qr_code) {
    mivo_check(qr_code);
    return qr_code;
}

void qr_code_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* card = reinterpret_cast<QRCode*>(obj);
    card->qr_code = lv_obj_class_create_obj(&qr_code_qr_lvgl_class, obj);
    lv_obj_class_init_obj(card->qr_code);
}

} // namespace

extern "C" {

// Derives from LVGL's own QR class, so the lv_qrcode functions work on it; the instance size must
// stay that of lv_qrcode_t for the same reason.
const lv_obj_class_t qr_code_qr_lvgl_class = {
    .base_class = &lv_qrcode_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "qr_code-qr",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_qrcode_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// Sized by its content, so the card follows the code when qr_code_set_size changes it.
const lv_obj_class_t qr_code_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = qr_code_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-qr_code",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(QRCode),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

QRCode* qr_code_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&qr_code_card_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<QRCode*>(obj);
}

void qr_code_free(QRCode* qr_code) {
    lv_obj_delete(&qr_code_checked(qr_code)->base.obj);
}

Widget* qr_code_get_base(QRCode* qr_code) {
    return &qr_code_checked(qr_code)->base;
}

// After a change of size the caller has to call qr_code_set_data again, as the text is not kept in
// this widget.
void qr_code_set_size(QRCode* qr_code, int32_t size) {
    qr_code_checked(qr_code);
    lv_qrcode_set_size(qr_code->qr_code, size);
}

bool qr_code_set_data(QRCode* qr_code, const char* text) {
    qr_code_checked(qr_code);
    mivo_check(text);
    // The text may come from outside (names, addresses): a text that does
    // not fit is refused, not a reason to stop the device.
    size_t length = strlen(text);
    if(lv_qrcode_update(qr_code->qr_code, text, static_cast<uint32_t>(length)) != LV_RESULT_OK) {
        // Logs the length and not the text itself. The length counts bytes, so a UTF-8 character
        // may count more than once.
        MIVO_LOG_W(TAG, "%zu bytes do not fit the code", length);
        return false;
    }
    return true;
}

} // extern "C"
