/**
 * @file menu.h
 * Menu widget: a column of items (icon, label, optional sub label and
 * arrow) moved through with the keys.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Called with the item's index and context when it is chosen. */
typedef void (*MenuItemCallback)(uint32_t index, void* context);

typedef struct {
    Widget base;
    lv_group_t* group; /**< the items, no wrap */
} Menu;

typedef struct {
    lv_obj_t obj;
    lv_obj_t* icon;
    lv_obj_t* label;
    lv_obj_t* sub_label;
    lv_obj_t* arrow;
    uint32_t index;
    MenuItemCallback callback;
    void* context;
} MenuItem;

extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_lvgl_class;
extern const lv_obj_class_t menu_icon_lvgl_class;
extern const lv_obj_class_t menu_sublabel_lvgl_class;
extern const lv_obj_class_t menu_arrow_lvgl_class;

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
/** label and icon are required; sub_label may be NULL (no arrow then).
 *  Texts are copied. */
MenuItem* menu_add_item(Menu* menu, const char* label, const char* sub_label, const void* icon,
                        uint32_t index, MenuItemCallback callback, void* context);
/** Position of the focused item, the item count when none is focused. */
uint32_t menu_get_selected_item_index(Menu* menu);
/** index below the item count, else halt. */
void menu_set_selected_item_index(Menu* menu, uint32_t index);
/** The menu's input feed. */
bool menu_input_callback(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
