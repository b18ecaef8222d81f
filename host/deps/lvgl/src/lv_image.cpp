// The image widget: file sources are decoded once at set_src time and the
// file is closed at once (no cache keyed by path: setting the same path again
// reads it again); descriptor sources are read each time they are drawn, so a
// canvas or a mirrored frame buffer always shows its current content.
//
// Scaling is nearest-neighbour. A content-sized image takes its scaled size;
// LV_IMAGE_ALIGN_STRETCH fills the content area. Recolour mixes the image
// colour toward image_recolor by image_recolor_opa; A8 images are drawn in the
// recolour colour; image_opa and the object's opacity scale the alpha.
#include "lv_image_decoder.hpp"

#include <cstring>

using lvh::Decoded;

namespace {

// An unchecked cast, right only for objects of the image class or of a class built on it, such as
// the canvas.
lv_image_t* img_of(lv_obj_t* obj) {
    return reinterpret_cast<lv_image_t*>(obj);
}

Decoded* decoded_of(lv_image_t* img) {
    return static_cast<Decoded*>(img->decoded);
}

// For a file, src is this widget's own copy of the path and is freed; a descriptor belongs to the
// caller and is merely forgotten. The type decides which, so it is reset after the test. Scale,
// alignment and offset are kept for the next source.
void free_src(lv_image_t* img) {
    if(img->src_type == LV_IMAGE_SRC_FILE)
        lv_free(const_cast<void*>(img->src));
    delete decoded_of(img);
    img->decoded = nullptr;
    img->src = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->w = 0;
    img->h = 0;
}

// src and decoded must be null before the first lv_image_set_src, because free_src releases
// whatever they hold.
void image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_image_t* img = img_of(obj);
    img->src = nullptr;
    img->decoded = nullptr;
    img->src_type = LV_IMAGE_SRC_UNKNOWN;
    img->cf = LV_COLOR_FORMAT_UNKNOWN;
    img->w = 0;
    img->h = 0;
    img->scale_x = LV_SCALE_NONE;
    img->scale_y = LV_SCALE_NONE;
    img->align = LV_IMAGE_ALIGN_DEFAULT;
    img->offset = {0, 0};
    img->antialias = 0;
    lv_obj_remove_flag(obj, lv_obj_flag_t(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE));
}

void image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    free_src(img_of(obj));
}

// The product is taken in 64 bits so that large scales do not overflow. LV_SCALE_NONE is 256, so
// 100 pixels at 384 give 150; fractions are dropped.
int32_t scaled(int32_t v, uint32_t scale) {
    return int32_t((int64_t(v) * scale) / LV_SCALE_NONE);
}

// The pixels to draw now: a file's decoded copy or the descriptor's data.
bool current_pixels(lv_image_t* img, Decoded& tmp, const Decoded** out) {
    // *out points either into the widget or at tmp, so the caller must keep tmp alive while it
    // draws. A descriptor is converted anew on each call, which costs a full decode per draw.
    if(img->src_type == LV_IMAGE_SRC_FILE) {
        *out = decoded_of(img);
        return *out != nullptr;
    }
    if(img->src_type == LV_IMAGE_SRC_VARIABLE) {
        auto* dsc = static_cast<const lv_image_dsc_t*>(img->src);
        if(!lvh::decode_pixels(dsc->header, dsc->data, dsc->data_size, tmp))
            return false;
        *out = &tmp;
        return true;
    }
    return false;
}

// Where the whole image would lie, before clipping. Alignment places the scaled size in the
// content area, then the offset is added. Centring 60 pixels in 100 gives x = 20; an image of 140
// gives -20 and sticks out evenly on both sides. The default case is top left.
lv_area_t image_area(lv_obj_t* obj, lv_image_t* img) {
    lv_area_t c;
    lv_obj_get_content_coords(obj, &c);
    int32_t cw = lv_area_get_width(&c), ch = lv_area_get_height(&c);
    int32_t w = scaled(img->w, img->scale_x), h = scaled(img->h, img->scale_y);
    int32_t x = 0, y = 0;
    switch(img->align) {
        case LV_IMAGE_ALIGN_STRETCH:
            // Stretching ignores the scale and takes the content size.
            w = cw;
            h = ch;
            break;
        case LV_IMAGE_ALIGN_TOP_MID:
            x = (cw - w) / 2;
            break;
        case LV_IMAGE_ALIGN_TOP_RIGHT:
            x = cw - w;
            break;
        case LV_IMAGE_ALIGN_BOTTOM_LEFT:
            y = ch - h;
            break;
        case LV_IMAGE_ALIGN_BOTTOM_MID:
            x = (cw - w) / 2;
            y = ch - h;
            break;
        case LV_IMAGE_ALIGN_BOTTOM_RIGHT:
            x = cw - w;
            y = ch - h;
            break;
        case LV_IMAGE_ALIGN_LEFT_MID:
            y = (ch - h) / 2;
            break;
        case LV_IMAGE_ALIGN_RIGHT_MID:
            x = cw - w;
            y = (ch - h) / 2;
            break;
        case LV_IMAGE_ALIGN_CENTER:
            x = (cw - w) / 2;
            y = (ch - h) / 2;
            break;
        default:
            break;
    }
    lv_area_t a;
    a.x1 = c.x1 + x + img->offset.x;
    a.y1 = c.y1 + y + img->offset.y;
    // Areas include their last pixel, hence the -1. A zero width gives x2 below x1, which
    // draw_image rejects.
    a.x2 = a.x1 + w - 1;
    a.y2 = a.y1 + h - 1;
    return a;
}

void draw_image(lv_obj_t* obj, lv_layer_t* pub) {
    lv_image_t* img = img_of(obj);
    lvh::Layer* t = lvh::layer_impl(pub);
    // A canvas has to be synchronised before its pixels are read below.
    if(lv_obj_has_class(obj, &lv_canvas_class))
        lvh::canvas_sync(obj);
    Decoded tmp;
    const Decoded* px = nullptr;
    if(!current_pixels(img, tmp, &px) || px->w <= 0 || px->h <= 0)
        return;
    lv_area_t a = image_area(obj, img);
    int32_t aw = lv_area_get_width(&a), ah = lv_area_get_height(&a);
    lv_area_t r;
    if(aw <= 0 || ah <= 0 || !lv_area_intersect(&r, &a, &t->clip))
        return;
    lv_opa_t img_opa = lv_obj_get_style_image_opa(obj, 0);
    lv_color_t recolor = lv_obj_get_style_image_recolor(obj, 0);
    lv_opa_t recolor_opa = lv_obj_get_style_image_recolor_opa(obj, 0);
    // Both opacities run from 0 to 255, and adding 127 rounds the division: 128 and 128 give 64.
    uint32_t opa = (uint32_t(img_opa) * t->opa + 127) / 255;
    if(opa == 0)
        return;
    for(int32_t y = r.y1; y <= r.y2; y++) {
        // Measured from the image's own top, not from the clipped area, so a partial redraw picks
        // the same source rows as a full one. Ten rows drawn over 20 are used as 0, 0, 1, 1 and so
        // on. The result stays below px->h because y - a.y1 is below ah.
        int32_t sy = int32_t((int64_t(y - a.y1) * px->h) / ah);
        for(int32_t x = r.x1; x <= r.x2; x++) {
            int32_t sx = int32_t((int64_t(x - a.x1) * px->w) / aw);
            const uint8_t* p = &px->rgba[(size_t(sy) * size_t(px->w) + size_t(sx)) * 4];
            if(p[3] == 0)
                continue;
            lv_color_t c;
            // Decoded A8 pixels carry no colour of their own, so the recolour colour is used
            // whatever recolor_opa says.
            if(px->alpha_only) {
                c = recolor;
            } else {
                c = lv_color_make(p[0], p[1], p[2]);
                if(recolor_opa > 0)
                    c = lv_color_mix(recolor, c, recolor_opa);
            }
            lvh::blend_pixel(t, x, y, lvh::to_target(t, c), lv_opa_t((p[3] * opa + 127) / 255),
                             LV_BLEND_MODE_NORMAL);
        }
    }
}

void image_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    // The base class handles the event first; a result other than LV_RESULT_OK means this object
    // must not be touched further.
    if(lv_obj_event_base(class_p, e) != LV_RESULT_OK)
        return;
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    lv_image_t* img = img_of(obj);
    switch(lv_event_get_code(e)) {
        case LV_EVENT_GET_SELF_SIZE: {
            lv_point_t* p = lv_event_get_self_size_info(e);
            // The base class may already have put a size in, so the image can enlarge it but not
            // shrink it.
            p->x = LV_MAX(p->x, scaled(img->w, img->scale_x));
            p->y = LV_MAX(p->y, scaled(img->h, img->scale_y));
            break;
        }
        case LV_EVENT_DRAW_MAIN:
            draw_image(obj, lv_event_get_layer(e));
            break;
        default:
            break;
    }
}

// For changes that affect the image's size: a content-sized widget has to be measured again as
// well as redrawn. Alignment leaves the size alone, so lv_image_set_inner_align just redraws.
void changed(lv_obj_t* obj) {
    lv_obj_refresh_self_size(obj);
    lv_obj_invalidate(obj);
}

} // namespace

extern "C" {

// instance_size has to cover lv_image_t, since img_of treats the allocated object as one.
const lv_obj_class_t lv_image_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = image_constructor,
    .destructor_cb = image_destructor,
    .event_cb = image_event,
    .user_data = nullptr,
    .name = "lv_image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_image_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

// Tells the kinds apart by the first byte, so src must be readable for at least that byte.
// Printable ASCII is taken as a path, 0x80 and above as a symbol, and the header magic lies below
// the printable range, so a descriptor cannot be mistaken for a path. An empty string gives
// UNKNOWN.
lv_image_src_t lv_image_src_get_type(const void* src) {
    if(!src)
        return LV_IMAGE_SRC_UNKNOWN;
    auto b = *static_cast<const uint8_t*>(src);
    if(b >= 0x20 && b <= 0x7F)
        return LV_IMAGE_SRC_FILE;
    if(b >= 0x80)
        return LV_IMAGE_SRC_SYMBOL;
    if(b == LV_IMAGE_HEADER_MAGIC)
        return LV_IMAGE_SRC_VARIABLE;
    return LV_IMAGE_SRC_UNKNOWN;
}

// Decodes the source completely and throws the pixels away, so a good result means it can be
// drawn, at the price of a full decode. header may be null.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    Decoded d;
    switch(lv_image_src_get_type(src)) {
        case LV_IMAGE_SRC_VARIABLE: {
            auto* dsc = static_cast<const lv_image_dsc_t*>(src);
            if(!lvh::decode_pixels(dsc->header, dsc->data, dsc->data_size, d))
                return LV_RESULT_INVALID;
            if(header)
                *header = dsc->header;
            return LV_RESULT_OK;
        }
        case LV_IMAGE_SRC_FILE:
            if(!lvh::decode_file(static_cast<const char*>(src), d))
                return LV_RESULT_INVALID;
            if(header) {
                // The header is built from the decoded image, so a PNG reports as ARGB8888 and the
                // stride is the packed one, whatever padding the file has.
                std::memset(header, 0, sizeof(*header));
                header->magic = LV_IMAGE_HEADER_MAGIC;
                header->cf = d.cf;
                header->w = uint32_t(d.w);
                header->h = uint32_t(d.h);
                header->stride = lvh::packed_stride(uint32_t(d.w), d.cf);
            }
            return LV_RESULT_OK;
        default:
            return LV_RESULT_INVALID;
    }
}

lv_obj_t* lv_image_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_image_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// The new source is decoded before the old one is released, so a source that is refused leaves the
// current image on show. Null removes the image.
void lv_image_set_src(lv_obj_t* obj, const void* src) {
    lv_image_t* img = img_of(obj);
    lv_image_src_t type = lv_image_src_get_type(src);
    if(src == nullptr) {
        free_src(img);
        changed(obj);
        return;
    }
    if(type == LV_IMAGE_SRC_FILE) {
        auto* d = new Decoded;
        const char* path = static_cast<const char*>(src);
        if(!lvh::decode_file(path, *d)) {
            LV_LOG_WARN("image: %s not taken", path);
            delete d;
            return;
        }
        // The path is copied before free_src because it may be the very string lv_image_get_src
        // returned, which free_src frees.
        char* copy = lv_strdup(path);
        free_src(img);
        img->src = copy;
        img->src_type = LV_IMAGE_SRC_FILE;
        img->decoded = d;
        img->w = d->w;
        img->h = d->h;
        img->cf = d->cf;
        changed(obj);
        return;
    }
    if(type == LV_IMAGE_SRC_VARIABLE) {
        auto* dsc = static_cast<const lv_image_dsc_t*>(src);
        // A trial decode whose pixels are dropped. The widget keeps the pointer, so the descriptor
        // and its data must stay alive for as long as they are the source.
        Decoded check;
        if(!lvh::decode_pixels(dsc->header, dsc->data, dsc->data_size, check)) {
            LV_LOG_WARN("image: descriptor not taken");
            return;
        }
        if(img->src != src)
            free_src(img);
        img->src = src;
        img->src_type = LV_IMAGE_SRC_VARIABLE;
        // The size is taken again even for the same pointer, so after changing a descriptor's
        // dimensions the source has to be set again for the widget to measure itself correctly.
        img->w = int32_t(dsc->header.w);
        img->h = int32_t(dsc->header.h);
        img->cf = dsc->header.cf;
        changed(obj);
        return;
    }
    LV_LOG_WARN("image: source type not supported");
}

// For a file this is the widget's own copy of the path, valid until the source changes or the
// widget is deleted.
const void* lv_image_get_src(lv_obj_t* obj) {
    return img_of(obj)->src;
}

void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom) {
    lv_image_t* img = img_of(obj);
    img->scale_x = zoom;
    img->scale_y = zoom;
    changed(obj);
}

void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align) {
    img_of(obj)->align = align;
    lv_obj_invalidate(obj);
}

void lv_image_set_antialias(lv_obj_t* obj, bool antialias) {
    // drawing is nearest-neighbour whatever is asked
    img_of(obj)->antialias = antialias;
}

} // extern "C"
