/**
 * @file submenu.h
 * Submenu widget: a column of wrapping text items with a cursor, moved
 * through with the keys.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Called with the item's index and context when it is chosen. */
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

typedef struct {
    Widget base;
    lv_group_t* group; /**< the items, no wrap */
} Submenu;

typedef struct {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
} SubmenuItem;

extern const lv_obj_class_t submenu_lvgl_class;
extern const lv_obj_class_t submenu_item_lvgl_class;
extern const lv_obj_class_t submenu_cursor_lvgl_class;

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
/** The label is required and copied. */
SubmenuItem* submenu_add_item(Submenu* submenu, const char* label, uint32_t index,
                              SubmenuItemCallback callback, void* context);
/** The submenu's input feed. */
bool submenu_input_callback(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
