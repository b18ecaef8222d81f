/* ------------------------------------------------------------------------
 * Images and draw buffers
 * ---------------------------------------------------------------------- */
#ifndef LV_IMAGE_DSC_H
#define LV_IMAGE_DSC_H

#include "lv/lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes pixel data for the layer: one header with format, size and stride is shared by
   read-only image descriptors and writable draw buffers. */
#define LV_IMAGE_HEADER_MAGIC (0x19)

typedef enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
} lv_image_flags_t;

typedef struct {
    /* The fields fill three 32-bit words, and w, h and stride have 16 bits each: 65536 would be
       stored as 0. */
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
} lv_image_dsc_t;

struct _lv_draw_buf_t {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
    const void* handlers;
};

#ifdef __cplusplus
}
#endif

#endif /* LV_IMAGE_DSC_H */
