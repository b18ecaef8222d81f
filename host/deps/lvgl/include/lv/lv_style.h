/* ------------------------------------------------------------------------
 * Styles
 * ---------------------------------------------------------------------- */
#ifndef LV_STYLE_H
#define LV_STYLE_H

#include "lv/lv_font.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines style properties, the part and state numbers that select where a style applies, and the
   style record with its functions. The list LV_STYLE_PROPS is the single source: it is expanded
   into the property ids and the typed setters here, and again into the per-object accessors. Name,
   type and kind therefore stay in step, and a property is declared by adding one line to the list.
   A style is initialised, filled through setters and then attached to objects with a selector, the
   OR of one part and any states. */
typedef uint32_t lv_part_t;
typedef uint32_t lv_state_t;
typedef uint32_t lv_style_selector_t;
typedef uint8_t lv_style_prop_t;

/* No state bit at all, so a selector of 0 means the main part in its default state. */
#define LV_STATE_DEFAULT 0x0000
/* States are single bits and may be combined: checked and pressed is 0x0001 | 0x0020 = 0x0021.
   Bits 8 to 11 have no name here. */
#define LV_STATE_CHECKED 0x0001
#define LV_STATE_FOCUSED 0x0002
#define LV_STATE_FOCUS_KEY 0x0004
#define LV_STATE_EDITED 0x0008
#define LV_STATE_HOVERED 0x0010
#define LV_STATE_PRESSED 0x0020
#define LV_STATE_SCROLLED 0x0040
#define LV_STATE_DISABLED 0x0080
#define LV_STATE_USER_1 0x1000
#define LV_STATE_USER_2 0x2000
#define LV_STATE_USER_3 0x4000
#define LV_STATE_USER_4 0x8000
/* All 16 state bits, the same width that lv_obj_style_get_selector_state keeps. */
#define LV_STATE_ANY 0xFFFF
/* Parts are numbers placed above the state bits, not flags, so two of them must not be combined:
   scrollbar | indicator is 0x010000 | 0x020000 = 0x030000, which is the knob. */
#define LV_PART_MAIN 0x000000
#define LV_PART_SCROLLBAR 0x010000
#define LV_PART_INDICATOR 0x020000
#define LV_PART_KNOB 0x030000
#define LV_PART_SELECTED 0x040000
#define LV_PART_ITEMS 0x050000
#define LV_PART_CURSOR 0x060000
/* Values from 0x080000 to 0x0E0000 leave room for seven parts of a widget's own before
   LV_PART_ANY. */
#define LV_PART_CUSTOM_FIRST 0x080000
#define LV_PART_ANY 0x0F0000

/* Nothing records which member was written, so the property's kind must decide which one is read.
   The members can differ in size, and bytes outside the written one are not meaningful; compare
   members, not the raw memory of the union. */
typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

/* Style property identifiers. The X-macro gives: name, setter suffix,
 * value type, value kind (num/color/ptr), inherited. */
#define LV_STYLE_PROPS(LV_X_)                                                                      \
    LV_X_(WIDTH, width, int32_t, num, 0)                                                           \
    LV_X_(MIN_WIDTH, min_width, int32_t, num, 0)                                                   \
    LV_X_(MAX_WIDTH, max_width, int32_t, num, 0)                                                   \
    LV_X_(HEIGHT, height, int32_t, num, 0)                                                         \
    LV_X_(MIN_HEIGHT, min_height, int32_t, num, 0)                                                 \
    LV_X_(MAX_HEIGHT, max_height, int32_t, num, 0)                                                 \
    LV_X_(LENGTH, length, int32_t, num, 0)                                                         \
    LV_X_(X, x, int32_t, num, 0)                                                                   \
    LV_X_(Y, y, int32_t, num, 0)                                                                   \
    LV_X_(ALIGN, align, lv_align_t, num, 0)                                                        \
    LV_X_(TRANSLATE_X, translate_x, int32_t, num, 0)                                               \
    LV_X_(TRANSLATE_Y, translate_y, int32_t, num, 0)                                               \
    LV_X_(RADIUS, radius, int32_t, num, 0)                                                         \
    LV_X_(CLIP_CORNER, clip_corner, bool, num, 0)                                                  \
    LV_X_(PAD_TOP, pad_top, int32_t, num, 0)                                                       \
    LV_X_(PAD_BOTTOM, pad_bottom, int32_t, num, 0)                                                 \
    LV_X_(PAD_LEFT, pad_left, int32_t, num, 0)                                                     \
    LV_X_(PAD_RIGHT, pad_right, int32_t, num, 0)                                                   \
    LV_X_(PAD_ROW, pad_row, int32_t, num, 0)                                                       \
    LV_X_(PAD_COLUMN, pad_column, int32_t, num, 0)                                                 \
    LV_X_(MARGIN_TOP, margin_top, int32_t, num, 0)                                                 \
    LV_X_(MARGIN_BOTTOM, margin_bottom, int32_t, num, 0)                                           \
    LV_X_(MARGIN_LEFT, margin_left, int32_t, num, 0)                                               \
    LV_X_(MARGIN_RIGHT, margin_right, int32_t, num, 0)                                             \
    LV_X_(BG_COLOR, bg_color, lv_color_t, color, 0)                                                \
    LV_X_(BG_OPA, bg_opa, lv_opa_t, num, 0)                                                        \
    LV_X_(BG_GRAD_COLOR, bg_grad_color, lv_color_t, color, 0)                                      \
    LV_X_(BG_GRAD_DIR, bg_grad_dir, lv_grad_dir_t, num, 0)                                         \
    LV_X_(BG_MAIN_STOP, bg_main_stop, int32_t, num, 0)                                             \
    LV_X_(BG_GRAD_STOP, bg_grad_stop, int32_t, num, 0)                                             \
    LV_X_(BG_IMAGE_SRC, bg_image_src, const void*, ptr, 0)                                         \
    LV_X_(BORDER_COLOR, border_color, lv_color_t, color, 0)                                        \
    LV_X_(BORDER_OPA, border_opa, lv_opa_t, num, 0)                                                \
    LV_X_(BORDER_WIDTH, border_width, int32_t, num, 0)                                             \
    LV_X_(BORDER_SIDE, border_side, lv_border_side_t, num, 0)                                      \
    LV_X_(OUTLINE_WIDTH, outline_width, int32_t, num, 0)                                           \
    LV_X_(SHADOW_WIDTH, shadow_width, int32_t, num, 0)                                             \
    LV_X_(IMAGE_OPA, image_opa, lv_opa_t, num, 0)                                                  \
    LV_X_(IMAGE_RECOLOR, image_recolor, lv_color_t, color, 0)                                      \
    LV_X_(IMAGE_RECOLOR_OPA, image_recolor_opa, lv_opa_t, num, 0)                                  \
    LV_X_(LINE_WIDTH, line_width, int32_t, num, 0)                                                 \
    LV_X_(LINE_COLOR, line_color, lv_color_t, color, 0)                                            \
    LV_X_(LINE_OPA, line_opa, lv_opa_t, num, 0)                                                    \
    LV_X_(TEXT_COLOR, text_color, lv_color_t, color, 1)                                            \
    LV_X_(TEXT_OPA, text_opa, lv_opa_t, num, 1)                                                    \
    LV_X_(TEXT_FONT, text_font, const lv_font_t*, ptr, 1)                                          \
    LV_X_(TEXT_LETTER_SPACE, text_letter_space, int32_t, num, 1)                                   \
    LV_X_(TEXT_LINE_SPACE, text_line_space, int32_t, num, 1)                                       \
    LV_X_(TEXT_ALIGN, text_align, lv_text_align_t, num, 1)                                         \
    LV_X_(OPA, opa, lv_opa_t, num, 0)                                                              \
    LV_X_(OPA_LAYERED, opa_layered, lv_opa_t, num, 0)                                              \
    LV_X_(BLEND_MODE, blend_mode, lv_blend_mode_t, num, 0)                                         \
    LV_X_(ANIM_DURATION, anim_duration, uint32_t, num, 0)                                          \
    LV_X_(BASE_DIR, base_dir, lv_base_dir_t, num, 1)                                               \
    LV_X_(LAYOUT, layout, uint16_t, num, 0)                                                        \
    LV_X_(FLEX_FLOW, flex_flow, lv_flex_flow_t, num, 0)                                            \
    LV_X_(FLEX_MAIN_PLACE, flex_main_place, lv_flex_align_t, num, 0)                               \
    LV_X_(FLEX_CROSS_PLACE, flex_cross_place, lv_flex_align_t, num, 0)                             \
    LV_X_(FLEX_TRACK_PLACE, flex_track_place, lv_flex_align_t, num, 0)                             \
    LV_X_(FLEX_GROW, flex_grow, uint8_t, num, 0)

/* Ids follow the order of the list, starting at 1 for WIDTH because 0 marks an invalid property.
   The 60 entries end at 60, LV_STYLE_FLEX_GROW. Moving or inserting a line renumbers those after
   it. */
enum {
    LV_STYLE_PROP_INV = 0,
#define LV_STYLE_PROP_ENUM_(NAME, name, type, kind, inh) LV_STYLE_##NAME,
    LV_STYLE_PROPS(LV_STYLE_PROP_ENUM_)
#undef LV_STYLE_PROP_ENUM_
        LV_STYLE_LAST_BUILT_IN_PROP,
    /* Stands for all properties at once, as in a refresh that is not limited to one of them. */
    LV_STYLE_PROP_ANY = 0xFF,
};

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX,
    LV_LAYOUT_GRID,
} lv_layout_t;

/* Flags that build the flow values below. A row is the absence of this bit, so test flow &
   LV_FLEX_COLUMN for the direction instead of comparing whole values. */
#define LV_FLEX_COLUMN (1 << 0)
#define LV_FLEX_WRAP (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)

/* The last three differ in how they spread free space. With 60 free pixels and three items, EVENLY
   makes four gaps of 15, AROUND puts 10 at the ends and 20 between items, and BETWEEN puts nothing
   at the ends and 30 between items. */
typedef enum {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    /* Sets all three bits: 1 | 4 | 8 = 13. */
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

/* A style: a table of property values. values_and_props is owned by the
 * layer; a zero-filled style is a valid empty style. */
typedef struct {
    void* values_and_props;
    uint32_t has_group;
    /* Eight bits are enough for one entry per built-in property. */
    uint8_t prop_cnt;
} lv_style_t;

/* For fresh storage only: on a style already filled it would forget the table without freeing it,
   so use lv_style_reset there. Objects keep a pointer to an attached style, so it must outlive
   them; a local variable of a function that returns will not do. */
void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
/* Untyped form: the caller has to fill the union member that fits the property. The typed setters
   below choose it from the list. */
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
/* The result separates a property that is not set from one set to 0; use value only after
   LV_RESULT_OK. */
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop,
                              lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
/* Gives the value to use when no style sets the property. */
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop);
#define LV_STYLE_PROP_FLAG_INHERITABLE (1 << 0)

/* Turns each list line into one prototype: BG_OPA becomes lv_style_set_bg_opa(lv_style_t* style,
   lv_opa_t value). These take no selector; that is given when the style is added to an object. */
#define LV_STYLE_SETTER_DECL_(NAME, name, type, kind, inh)                                         \
    void lv_style_set_##name(lv_style_t* style, type value);
LV_STYLE_PROPS(LV_STYLE_SETTER_DECL_)
#undef LV_STYLE_SETTER_DECL_
void lv_style_set_pad_all(lv_style_t* style, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* LV_STYLE_H */
