/**
 * @file nav_bar.h
 * Navigation bar widget: an optional header image and text, then the
 * breadcrumbs of the locations pushed so far.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NavBarLocations NavBarLocations;

typedef struct {
    Widget base;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    NavBarLocations* locations; /**< stack of names, not copied */
} NavBar;

extern const lv_obj_class_t nav_bar_lvgl_class;

NavBar* nav_bar_alloc(Widget* parent);
void nav_bar_free(NavBar* nav_bar);
Widget* nav_bar_get_base(NavBar* nav_bar);
/** NULL hides the image. */
void nav_bar_set_header_image(NavBar* nav_bar, const void* source);
/** NULL hides the text; the text is copied. */
void nav_bar_set_header_text(NavBar* nav_bar, const char* text);
/** The name must outlive its place on the stack. */
void nav_bar_push_location(NavBar* nav_bar, const char* name);
/** Popping an empty stack halts. */
void nav_bar_pop_location(NavBar* nav_bar);

#ifdef __cplusplus
}
#endif
