/**
 * @file title_card.h
 * Title card widget: an icon and a white title, centred in a row.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label;
} TitleCard;

extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_label_lvgl_class;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
/** A path or an lv_image_dsc_t. */
void title_card_set_icon(TitleCard* card, const void* source);
/** The text is copied. */
void title_card_set_title(TitleCard* card, const char* title);

#ifdef __cplusplus
}
#endif
