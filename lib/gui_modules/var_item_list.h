/**
 * @file var_item_list.h
 * Settings list widget: rows of a label and a value editor (number,
 * duration, choice among texts, on/off). Up and Down move between rows; Ok
 * enters a row's editor, where they change its value.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Show "∞" instead of the value when it equals min. */
#define VAR_ITEM_FLAG_INFINITE_AT_MIN (1U << 0)
/** Show "∞" instead of the value when it equals max. */
#define VAR_ITEM_FLAG_INFINITE_AT_MAX (1U << 1)

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

typedef struct VarItem VarItem;

/** Called with the row after a change made with the keys. */
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef struct {
    const char* key; /**< text shown */
    int32_t value;   /**< value stored */
} VarItemKeyValue;

typedef struct {
    char** text;
    uint32_t count;
} VarItemSelectorChoices;

typedef struct {
    lv_obj_t obj;
    lv_obj_t* arrow_left;
    lv_obj_t* text;
    lv_obj_t* arrow_right;
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t value;
    uint32_t flags;
    char* suffix;
    VarItemSelectorChoices* choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
} VarItemEditor;

struct VarItem {
    lv_obj_t obj;
    lv_obj_t* cursor;
    lv_obj_t* label;
    VarItemEditor* editor;
};

typedef struct {
    Widget base;
    lv_group_t* group;
    VarItemEditor* edited;
} VarItemList;

extern const lv_obj_class_t var_item_list_lvgl_class;
extern const lv_obj_class_t var_item_lvgl_class;
extern const lv_obj_class_t var_item_cursor_lvgl_class;
extern const lv_obj_class_t var_item_editor_lvgl_class;
extern const lv_obj_class_t var_item_arrow_lvgl_class;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);
/** The list's input feed. */
bool var_item_list_input_callback(Widget* widget, const InputEvent* event);

/** min to max in steps of step ((max - min) a multiple of step), suffix or null. */
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix,
                                   int32_t min, int32_t max, int32_t step,
                                   VarItemChangeCallback callback, void* context);
/** A duration in minutes, same range rules. */
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context);
/** Value: index 0 to count - 1; the texts are copied. */
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix,
                                    const char* const* texts, uint32_t count,
                                    VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label,
                                              const char* suffix, const VarItemKeyValue* pairs,
                                              uint32_t count, VarItemChangeCallback callback,
                                              void* context);
/** 0 off, 1 on. */
VarItem* var_item_list_add_switch(VarItemList* list, const char* label,
                                  VarItemChangeCallback callback, void* context);

/** value within min..max and (value - min) a multiple of step, else halt;
 *  no callback. */
void var_item_set_value(VarItem* item, int32_t value);
/** Selects the first index whose pair has this value; halts when none has. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* pairs, int32_t value);
int32_t var_item_get_value(VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);

#ifdef __cplusplus
}
#endif
