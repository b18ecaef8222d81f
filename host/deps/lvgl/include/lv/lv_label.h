/* ------------------------------------------------------------------------
 * Label
 * ---------------------------------------------------------------------- */
#ifndef LV_LABEL_H
#define LV_LABEL_H

#include "lv/lv_obj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a text widget built on the base object, with its text, its handling of lines too long
   for the box and a cached text size. */
typedef enum {
    LV_LABEL_LONG_WRAP,
    LV_LABEL_LONG_DOT,
    LV_LABEL_LONG_SCROLL,
    LV_LABEL_LONG_SCROLL_CIRCULAR,
    LV_LABEL_LONG_CLIP,
} lv_label_long_mode_t;

typedef struct {
    lv_obj_t obj;
    char* text;
    uint32_t dot_begin;
    lv_point_t size_cache;
    lv_point_t offset;
    /* Three bits hold 0 to 7, so the five modes (0 to 4) fit; a ninth would not. */
    lv_label_long_mode_t long_mode : 3;
    uint8_t static_txt : 1;
    uint8_t recolor : 1;
    uint8_t expand : 1;
    uint8_t invalid_size_cache : 1;
} lv_label_t;

extern const lv_obj_class_t lv_label_class;

lv_obj_t* lv_label_create(lv_obj_t* parent);
void lv_label_set_text(lv_obj_t* obj, const char* text);
/* The compiler checks fmt against the values from the third argument on, so a literal percent sign
   must be written as %%. */
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
char* lv_label_get_text(const lv_obj_t* obj);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
bool lv_label_get_recolor(const lv_obj_t* obj);

#ifdef __cplusplus
}
#endif

#endif /* LV_LABEL_H */
