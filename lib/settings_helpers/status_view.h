/**
 * @file status_view.h
 * Status view widget: an icon, a header line and an optional second line,
 * for settings screens that report a state or a wait.
 */
#pragma once

#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget base;
    lv_obj_t* icon;
    lv_obj_t* header;
    lv_obj_t* additional_text;
} StatusView;

extern const lv_obj_class_t status_view_lvgl_class;
extern const lv_obj_class_t status_view_icon_lvgl_class;
extern const lv_obj_class_t status_view_header_lvgl_class;
extern const lv_obj_class_t status_view_additional_text_lvgl_class;

StatusView* status_view_alloc(Widget* parent);
void status_view_free(StatusView* status_view);
/** Reads the image at path again even when the path is unchanged. */
void status_view_set_icon(StatusView* status_view, const char* path);
/** The texts are copied. */
void status_view_set_header(StatusView* status_view, const char* text);
void status_view_set_additional_text(StatusView* status_view, const char* text);

#ifdef __cplusplus
}
#endif
