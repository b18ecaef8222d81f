/* ------------------------------------------------------------------------
 * Fonts
 * ---------------------------------------------------------------------- */
#ifndef LV_FONT_H
#define LV_FONT_H

#include "lv/lv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes fonts as metrics plus function pointers, so that text code can use any glyph source
   the same way. A caller first asks for a glyph's descriptor, then passes that descriptor on to
   get its pixels. The fmt_txt types hold compiled font tables, where character maps lead from a
   code point to a glyph entry and from there into a shared bitmap. The text functions measure
   strings with the same fonts. */
typedef struct _lv_font_t lv_font_t;
typedef struct _lv_draw_buf_t lv_draw_buf_t;

/* For A1 to A8 the value equals the bits per pixel; IMAGE is a marker, not a depth. */
typedef enum {
    LV_FONT_GLYPH_FORMAT_NONE = 0,
    LV_FONT_GLYPH_FORMAT_A1 = 0x01,
    LV_FONT_GLYPH_FORMAT_A2 = 0x02,
    LV_FONT_GLYPH_FORMAT_A4 = 0x04,
    LV_FONT_GLYPH_FORMAT_A8 = 0x08,
    LV_FONT_GLYPH_FORMAT_IMAGE = 0x09,
} lv_font_glyph_format_t;

typedef struct {
    /* The font that actually supplied the glyph, which may be a fallback of the one asked. */
    const lv_font_t* resolved_font;
    uint16_t adv_w;
    uint16_t box_w;
    uint16_t box_h;
    int16_t ofs_x;
    int16_t ofs_y;
    lv_font_glyph_format_t format;
    uint8_t is_placeholder : 1;
    /* Only one member is meaningful at a time: index for glyphs found by number, src for image
       glyphs. */
    union {
        uint32_t index;
        const void* src;
    } gid;
    void* entry;
} lv_font_glyph_dsc_t;

typedef enum {
    LV_FONT_SUBPX_NONE,
    LV_FONT_SUBPX_HOR,
    LV_FONT_SUBPX_VER,
    LV_FONT_SUBPX_BOTH,
} lv_font_subpx_t;

struct _lv_font_t {
    bool (*get_glyph_dsc)(const lv_font_t*, lv_font_glyph_dsc_t*, uint32_t letter,
                          uint32_t letter_next);
    /* Returns the glyph's pixels: box_h rows of box_w pixels, bits packed
     * without row padding, most significant bit first, at the format's
     * bits per pixel. */
    const void* (*get_glyph_bitmap)(lv_font_glyph_dsc_t*, lv_draw_buf_t*);
    void (*release_glyph)(const lv_font_t*, lv_font_glyph_dsc_t*);
    int32_t line_height;
    int32_t base_line;
    uint8_t subpx : 2;
    uint8_t kerning : 1;
    uint8_t static_bitmap : 1;
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc;
    /* Next font to try when this one lacks a letter. */
    const lv_font_t* fallback;
    void* user_data;
};

/* The expansion already ends with a semicolon. */
#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;

bool lv_font_get_glyph_dsc(const lv_font_t* font_p, lv_font_glyph_dsc_t* dsc_out, uint32_t letter,
                           uint32_t letter_next);
const void* lv_font_get_glyph_bitmap(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);

/* Compiled font data in LVGL's "fmt_txt" layout. */
typedef struct {
    /* Twenty bits limit the offset into the bitmap to 1048575. */
    uint32_t bitmap_index : 20;
    /* For example, 136 means 8.5 pixels; the largest value, 4095, is just under 256 pixels. */
    uint32_t adv_w : 12; /* in 1/16 pixels */
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} lv_font_fmt_txt_glyph_dsc_t;

/* In FORMAT0_TINY, glyph ids follow the code points: with range_start 32 and glyph_id_start 1,
   letter 65 gives 1 + (65 - 32) = 34. The sparse kinds look the letter up in unicode_list instead. */
typedef enum {
    LV_FONT_FMT_TXT_CMAP_FORMAT0_FULL,
    LV_FONT_FMT_TXT_CMAP_SPARSE_FULL,
    LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY,
    LV_FONT_FMT_TXT_CMAP_SPARSE_TINY,
} lv_font_fmt_txt_cmap_type_t;

typedef struct {
    uint32_t range_start;
    uint16_t range_length;
    uint16_t glyph_id_start;
    /* Entries are offsets from range_start, not full code points, which is why 16 bits are enough. */
    const uint16_t* unicode_list;
    const void* glyph_id_ofs_list;
    uint16_t list_length;
    lv_font_fmt_txt_cmap_type_t type;
} lv_font_fmt_txt_cmap_t;

typedef enum {
    LV_FONT_FMT_TXT_PLAIN = 0,
} lv_font_fmt_txt_bitmap_format_t;

typedef struct {
    const uint8_t* glyph_bitmap;
    const lv_font_fmt_txt_glyph_dsc_t* glyph_dsc;
    const lv_font_fmt_txt_cmap_t* cmaps;
    const void* kern_dsc;
    uint16_t kern_scale;
    /* The four bit-fields from here use 9 + 4 + 1 + 2 = 16 bits, so widening one makes them spill
       over a single uint16_t. */
    uint16_t cmap_num : 9;
    uint16_t bpp : 4;
    uint16_t kern_classes : 1;
    uint16_t bitmap_format : 2;
} lv_font_fmt_txt_dsc_t;

bool lv_font_get_glyph_dsc_fmt_txt(const lv_font_t* font, lv_font_glyph_dsc_t* dsc_out,
                                   uint32_t unicode_letter, uint32_t unicode_letter_next);
const void* lv_font_get_bitmap_fmt_txt(lv_font_glyph_dsc_t* g_dsc, lv_draw_buf_t* draw_buf);

/* Text measuring. */
typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01,
    LV_TEXT_FLAG_FIT = 0x02,
    LV_TEXT_FLAG_RECOLOR = 0x80, /* host: honour "#RRGGBB text#" markup */
} lv_text_flag_t;

void lv_text_get_size(lv_point_t* size_res, const char* text, const lv_font_t* font,
                      int32_t letter_space, int32_t line_space, int32_t max_width,
                      lv_text_flag_t flag);
int32_t lv_text_get_width(const char* txt, uint32_t length, const lv_font_t* font,
                          int32_t letter_space);

#ifdef __cplusplus
}
#endif

#endif /* LV_FONT_H */
