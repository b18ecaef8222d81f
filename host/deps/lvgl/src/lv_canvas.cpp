// The canvas: an image whose source is a draw buffer the caller writes into.
// Pixel writes and fills replace pixels (opacity goes to the alpha channel
// of formats that have one, premultiplied when the buffer says so); a layer
// opened on the canvas draws with blending and is written back when closed.
// Writes outside the buffer are ignored.
#include "lv_image_decoder.hpp"

#include <cstring>

namespace {

// Implements an image widget whose pixels the program can write, read and draw on. Binding a
// buffer copies its header and data pointer into a descriptor inside the object and makes that the
// image source, so the pixels are shared, not copied. Single writes and fills go straight to the
// buffer through store_px, which knows each format's layout. Layer drawing works on a separate
// RGBA copy: lv_canvas_init_layer makes it, and lv_canvas_finish_layer has to follow to store and
// free it.
lv_canvas_t* canvas_of(lv_obj_t* obj) {
    return reinterpret_cast<lv_canvas_t*>(obj);
}

void canvas_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_canvas_t* c = canvas_of(obj);
    c->draw_buf = nullptr;
    std::memset(&c->static_buf, 0, sizeof(c->static_buf));
    std::memset(&c->dsc, 0, sizeof(c->dsc));
}

// Keeps only the pointer, so the draw buffer and its pixels must outlive their use by the canvas.
void bind(lv_obj_t* obj, lv_draw_buf_t* db) {
    lv_canvas_t* c = canvas_of(obj);
    c->draw_buf = db;
    c->dsc.header = db->header;
    c->dsc.data = db->data;
    c->dsc.data_size = db->data_size;
    // The descriptor's address is the same at every bind, so the source goes through null first to
    // make the second call a real change of source.
    lv_image_set_src(obj, nullptr);
    lv_image_set_src(obj, &c->dsc);
}

// Adding 127 rounds to nearest: 200 at alpha 128 gives 100. Alpha 255 leaves the colour as it is.
uint8_t premul(uint8_t c, uint8_t a) {
    return uint8_t((uint32_t(c) * a + 127) / 255);
}

// Stores one straight-alpha pixel in the buffer's own format.
void store_px(lv_draw_buf_t* db, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    auto cf = lv_color_format_t(db->header.cf);
    // The palette, where the format has one, lies before the first row. Nothing is checked here;
    // callers pass coordinates inside the buffer.
    uint8_t* row = db->data + lvh::palette_size(cf) + size_t(y) * db->header.stride;
    switch(cf) {
        case LV_COLOR_FORMAT_RGB888:
            row[x * 3] = b;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = r;
            break;
        case LV_COLOR_FORMAT_L8:
            row[x] = lv_color_luminance(lv_color_make(r, g, b));
            break;
        case LV_COLOR_FORMAT_A8:
            row[x] = a;
            break;
        case LV_COLOR_FORMAT_XRGB8888:
        case LV_COLOR_FORMAT_ARGB8888: {
            bool pm = db->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED;
            // Set before the colours are stored, so premultiplying leaves them unchanged in a
            // format without alpha.
            if(cf == LV_COLOR_FORMAT_XRGB8888)
                a = 255;
            row[x * 4] = pm ? premul(b, a) : b;
            row[x * 4 + 1] = pm ? premul(g, a) : g;
            row[x * 4 + 2] = pm ? premul(r, a) : r;
            row[x * 4 + 3] = a;
            break;
        }
        case LV_COLOR_FORMAT_I1: {
            // index 1 for any visible colour other than the palette's entry 0
            const uint8_t* p0 = db->data;
            bool one = !(p0[0] == b && p0[1] == g && p0[2] == r) && a > 0;
            // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1.
            uint8_t mask = uint8_t(0x80 >> (x % 8));
            if(one)
                row[x / 8] |= mask;
            else
                row[x / 8] = uint8_t(row[x / 8] & ~mask);
            break;
        }
        // Pixels in any other format are left untouched, so writes to such a buffer have no
        // effect.
        default:
            break;
    }
}

bool inside(const lv_draw_buf_t* db, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < int32_t(db->header.w) && y < int32_t(db->header.h);
}

} // namespace

namespace lvh {

// Copies the buffer's fields into the descriptor again, so changes made to the draw buffer after
// binding are picked up without setting the source anew.
void canvas_sync(lv_obj_t* obj) {
    lv_canvas_t* c = canvas_of(obj);
    if(!c->draw_buf)
        return;
    c->dsc.header = c->draw_buf->header;
    c->dsc.data = c->draw_buf->data;
    c->dsc.data_size = c->draw_buf->data_size;
}

} // namespace lvh

extern "C" {

const lv_obj_class_t lv_canvas_class = {
    .base_class = &lv_image_class,
    .constructor_cb = canvas_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "lv_canvas",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_canvas_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_canvas_t* c = canvas_of(obj);
    if(w <= 0 || h <= 0 || !buf)
        return;
    uint32_t stride = lv_draw_buf_width_to_stride(uint32_t(w), cf);
    // The size is derived from the dimensions and not passed in, so buf must hold at least the
    // palette plus stride times height. The memory stays the caller's and is not freed here.
    uint32_t size = lvh::palette_size(cf) + stride * uint32_t(h);
    if(lv_draw_buf_init(&c->static_buf, uint32_t(w), uint32_t(h), cf, stride, buf, size) !=
       LV_RESULT_OK)
        return;
    bind(obj, &c->static_buf);
}

void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    // Null is ignored, so it does not detach the current buffer.
    if(!draw_buf)
        return;
    bind(obj, draw_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) {
    return canvas_of(obj)->draw_buf;
}

lv_image_dsc_t* lv_canvas_get_image(lv_obj_t* obj) {
    return &canvas_of(obj)->dsc;
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* db = canvas_of(obj)->draw_buf;
    if(!db || !inside(db, x, y))
        return;
    store_px(db, x, y, color.red, color.green, color.blue, opa);
    lv_obj_invalidate(obj);
}

// Decodes the whole buffer to read one pixel, so reading many pixels this way is slow. A missing
// buffer, a position outside it or a failed decode gives transparent black.
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_color32_t res{0, 0, 0, 0};
    lv_canvas_t* c = canvas_of(obj);
    if(!c->draw_buf || !inside(c->draw_buf, x, y))
        return res;
    lvh::Decoded d;
    if(!lvh::decode_pixels(c->draw_buf->header, c->draw_buf->data, c->draw_buf->data_size, d))
        return res;
    // Four bytes per pixel without row padding: in a width of 10, pixel (3, 2) starts at byte 92.
    const uint8_t* p = &d.rgba[(size_t(y) * size_t(d.w) + size_t(x)) * 4];
    res.red = p[0];
    res.green = p[1];
    res.blue = p[2];
    res.alpha = p[3];
    return res;
}

void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* db = canvas_of(obj)->draw_buf;
    if(!db)
        return;
    for(int32_t y = 0; y < int32_t(db->header.h); y++)
        for(int32_t x = 0; x < int32_t(db->header.w); x++)
            store_px(db, x, y, color.red, color.green, color.blue, opa);
    // One invalidation after the loop covers the whole fill, unlike lv_canvas_set_px, which
    // invalidates for each pixel.
    lv_obj_invalidate(obj);
}

void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer) {
    // Clearing first leaves impl null when there is no buffer, so lv_canvas_finish_layer can still
    // be called and does nothing.
    std::memset(layer, 0, sizeof(*layer));
    lv_canvas_t* c = canvas_of(canvas);
    lv_draw_buf_t* db = c->draw_buf;
    if(!db)
        return;
    auto cf = lv_color_format_t(db->header.cf);
    // Owned by the layer through impl until lv_canvas_finish_layer deletes it.
    auto* t = new lvh::Layer;
    t->x0 = 0;
    t->y0 = 0;
    t->w = int32_t(db->header.w);
    t->h = int32_t(db->header.h);
    t->alpha = lv_color_format_has_alpha(cf);
    t->grey = cf == LV_COLOR_FORMAT_L8;
    t->clip = lv_area_t{0, 0, t->w - 1, t->h - 1};
    lvh::Decoded d;
    // Starts from the present pixels so that drawing blends with them; if they cannot be decoded,
    // the layer starts as transparent black.
    if(lvh::decode_pixels(db->header, db->data, db->data_size, d))
        t->px.assign(d.rgba.begin(), d.rgba.end());
    else
        t->px.assign(size_t(t->w) * size_t(t->h) * 4, 0);
    layer->draw_buf = db;
    layer->buf_area = t->clip;
    layer->_clip_area = t->clip;
    layer->color_format = cf;
    layer->impl = t;
}

void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer) {
    lvh::Layer* t = lvh::layer_impl(layer);
    if(!t)
        return;
    lv_draw_buf_t* db = layer->draw_buf;
    // Stored only if the canvas still holds the buffer the layer was opened on; otherwise the
    // drawing is dropped. Every pixel is stored, so anything written directly to the buffer since
    // the layer was opened is overwritten.
    if(db && db == canvas_of(canvas)->draw_buf) {
        for(int32_t y = 0; y < t->h; y++) {
            for(int32_t x = 0; x < t->w; x++) {
                const uint8_t* p = &t->px[(size_t(y) * size_t(t->w) + size_t(x)) * 4];
                store_px(db, x, y, p[0], p[1], p[2], t->alpha ? p[3] : 255);
            }
        }
    }
    // Freed whether or not the pixels were stored; the null impl makes a second call return at
    // once.
    delete t;
    layer->impl = nullptr;
    lv_obj_invalidate(canvas);
}

} // extern "C"
