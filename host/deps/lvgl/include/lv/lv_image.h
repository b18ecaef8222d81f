/* ------------------------------------------------------------------------
 * Images
 * ---------------------------------------------------------------------- */
#ifndef LV_IMAGE_H
#define LV_IMAGE_H

#include "lv/lv_image_dsc.h"
#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_IMAGE_SRC_VARIABLE,
    LV_IMAGE_SRC_FILE,
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;

typedef enum {
    LV_IMAGE_ALIGN_DEFAULT = 0,
    LV_IMAGE_ALIGN_TOP_LEFT,
    LV_IMAGE_ALIGN_TOP_MID,
    LV_IMAGE_ALIGN_TOP_RIGHT,
    LV_IMAGE_ALIGN_BOTTOM_LEFT,
    LV_IMAGE_ALIGN_BOTTOM_MID,
    LV_IMAGE_ALIGN_BOTTOM_RIGHT,
    LV_IMAGE_ALIGN_LEFT_MID,
    LV_IMAGE_ALIGN_RIGHT_MID,
    LV_IMAGE_ALIGN_CENTER,
    LV_IMAGE_ALIGN_AUTO_TRANSFORM,
    LV_IMAGE_ALIGN_STRETCH,
    LV_IMAGE_ALIGN_TILE,
} lv_image_align_t;

#define LV_SCALE_NONE 256

/* Largest image a source may decode to (about five back displays); larger
 * ones are refused, so that an image from outside cannot exhaust the heap
 * the GUI allocates from. */
#define LV_IMAGE_MAX_SIDE 1024
#define LV_IMAGE_MAX_PIXELS (65536L)

typedef struct {
    lv_obj_t obj;
    const void* src; /* file path (own copy) or image descriptor */
    void* decoded;   /* host: pixels read from a file at set_src time */
    lv_point_t offset;
    int32_t w;
    int32_t h;
    uint32_t rotation;
    uint32_t scale_x;
    uint32_t scale_y;
    lv_point_t pivot;
    uint32_t src_type : 2;
    uint32_t cf : 5;
    uint32_t antialias : 1;
    uint32_t align : 4;
    uint32_t blend_mode : 4;
} lv_image_t;

extern const lv_obj_class_t lv_image_class;

lv_image_src_t lv_image_src_get_type(const void* src);
/* Reads the header of a source: a path ("X:/path", or "/path" on the default
 * drive) or an lv_image_dsc_t. LV_RESULT_INVALID for anything not drawable. */
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);

lv_obj_t* lv_image_create(lv_obj_t* parent);
/* NULL clears the source. A file is read whole and closed here (no cache: the
 * same path set again is read again). A source that cannot be decoded is
 * logged and not taken: the previous source stays. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);

#ifdef __cplusplus
}
#endif

#endif /* LV_IMAGE_H */
