// The QR-code widget: a canvas with a one-bit buffer whose palette holds the
// light (index 0) and dark (index 1) colours. libqrencode makes the module
// matrix: byte mode, error correction M, the smallest version that fits.
// Each module becomes a square of size / modules pixels; the code is centred
// and the quiet zone is left to the caller, as in LVGL.
#include "lv_image_decoder.hpp"

#include <qrencode.h>

#include <cinttypes>
#include <cstring>

namespace {

lv_qrcode_t* qr_of(lv_obj_t* obj) {
    return reinterpret_cast<lv_qrcode_t*>(obj);
}

void qrcode_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_qrcode_t* q = qr_of(obj);
    q->dark_color = lv_color_black();
    q->light_color = lv_color_white();
}

void qrcode_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_draw_buf_t* db = lv_canvas_get_draw_buf(obj);
    lv_draw_buf_destroy(db);
}

void write_palette(lv_obj_t* obj) {
    lv_qrcode_t* q = qr_of(obj);
    lv_draw_buf_t* db = lv_canvas_get_draw_buf(obj);
    if(!db)
        return;
    const lv_color_t cols[2] = {q->light_color, q->dark_color};
    for(int i = 0; i < 2; i++) {
        db->data[i * 4] = cols[i].blue;
        db->data[i * 4 + 1] = cols[i].green;
        db->data[i * 4 + 2] = cols[i].red;
        db->data[i * 4 + 3] = 0xFF;
    }
    lv_obj_invalidate(obj);
}

void set_module(lv_draw_buf_t* db, int32_t x, int32_t y) {
    uint8_t* row = db->data + 8 + size_t(y) * db->header.stride;
    row[x / 8] = uint8_t(row[x / 8] | (0x80 >> (x % 8)));
}

// QRcode_encodeData refuses empty data; an input without segments encodes
// the empty text as a version 1 code, as LVGL's encoder does.
QRcode* encode(const void* data, uint32_t len) {
    if(len > 0)
        return QRcode_encodeData(int(len), static_cast<const unsigned char*>(data), 0,
                                 QR_ECLEVEL_M);
    QRinput* in = QRinput_new2(0, QR_ECLEVEL_M);
    if(!in)
        return nullptr;
    QRcode* q = QRcode_encodeInput(in);
    QRinput_free(in);
    return q;
}

} // namespace

extern "C" {

const lv_obj_class_t lv_qrcode_class = {
    .base_class = &lv_canvas_class,
    .constructor_cb = qrcode_constructor,
    .destructor_cb = qrcode_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "lv_qrcode",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_qrcode_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

lv_obj_t* lv_qrcode_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_qrcode_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_qrcode_set_size(lv_obj_t* obj, int32_t size) {
    if(size <= 0)
        return;
    lv_draw_buf_t* old = lv_canvas_get_draw_buf(obj);
    lv_draw_buf_t* db = lv_draw_buf_create(uint32_t(size), uint32_t(size), LV_COLOR_FORMAT_I1, 0);
    if(!db) {
        LV_LOG_WARN("qrcode: no buffer for size %" PRId32, size);
        return;
    }
    lv_canvas_set_draw_buf(obj, db);
    lv_draw_buf_destroy(old);
    write_palette(obj);
}

void lv_qrcode_set_dark_color(lv_obj_t* obj, lv_color_t color) {
    qr_of(obj)->dark_color = color;
    write_palette(obj);
}

void lv_qrcode_set_light_color(lv_obj_t* obj, lv_color_t color) {
    qr_of(obj)->light_color = color;
    write_palette(obj);
}

lv_result_t lv_qrcode_update(lv_obj_t* obj, const void* data, uint32_t data_len) {
    lv_draw_buf_t* db = lv_canvas_get_draw_buf(obj);
    if(!db || (data_len > 0 && !data))
        return LV_RESULT_INVALID;
    lv_draw_buf_clear(db, nullptr);
    lv_obj_invalidate(obj);
    QRcode* q = encode(data, data_len);
    if(!q) {
        LV_LOG_WARN("qrcode: %" PRIu32 " bytes cannot be encoded", data_len);
        return LV_RESULT_INVALID;
    }
    int32_t size = int32_t(db->header.w);
    int32_t n = q->width;
    int32_t scale = size / n;
    if(scale <= 0) {
        LV_LOG_WARN("qrcode: %" PRId32 " modules do not fit %" PRId32 " pixels", n, size);
        QRcode_free(q);
        return LV_RESULT_INVALID;
    }
    int32_t margin = (size - n * scale) / 2;
    for(int32_t my = 0; my < n; my++) {
        for(int32_t mx = 0; mx < n; mx++) {
            if(!(q->data[my * n + mx] & 1))
                continue;
            for(int32_t y = 0; y < scale; y++)
                for(int32_t x = 0; x < scale; x++)
                    set_module(db, margin + mx * scale + x, margin + my * scale + y);
        }
    }
    QRcode_free(q);
    return LV_RESULT_OK;
}

} // extern "C"
