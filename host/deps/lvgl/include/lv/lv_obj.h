/* ------------------------------------------------------------------------
 * Objects, classes and events
 * ---------------------------------------------------------------------- */
#ifndef LV_OBJ_H
#define LV_OBJ_H

#include "lv/lv_anim.h"
#include "lv/lv_style.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the object tree that widgets are built on, with its events, geometry, scrolling, focus
   groups and styles. An object points to a constant class record, and class records chain through
   base_class, which is how a widget inherits behaviour. Creation has two steps,
   lv_obj_class_create_obj and then lv_obj_class_init_obj. Events reach the class handler and the
   added callbacks as one lv_event_t, read through the lv_event_get functions. Style values are
   stored per selector, which packs a part and a state into one number. */
typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_theme_t lv_theme_t;
typedef struct _lv_group_t lv_group_t;
typedef struct _lv_event_dsc_t lv_event_dsc_t;
typedef struct _lv_layer_t lv_layer_t;

/* Values count up from 0 in this order, so a code inserted in the middle renumbers all that
   follow, and code built with the old numbers must be rebuilt. */
typedef enum {
    /* As a filter in lv_obj_add_event_cb, this matches every event code. */
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_THROW_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_ROTARY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_INDEV_RESET,
    LV_EVENT_HOVER_OVER,
    LV_EVENT_HOVER_LEAVE,
    LV_EVENT_COVER_CHECK,
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_DRAW_TASK_ADDED,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_INSERT,
    LV_EVENT_REFRESH,
    LV_EVENT_READY,
    LV_EVENT_CANCEL,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SCREEN_UNLOAD_START,
    LV_EVENT_SCREEN_LOAD_START,
    LV_EVENT_SCREEN_LOADED,
    LV_EVENT_SCREEN_UNLOADED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_RESOLUTION_CHANGED,
    LV_EVENT_COLOR_FORMAT_CHANGED,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_FLUSH_WAIT_START,
    LV_EVENT_FLUSH_WAIT_FINISH,
    LV_EVENT_VSYNC,
    /* One past the last built-in code, 63 with the present list. */
    LV_EVENT_LAST,
    /* A flag and not an event: OR it into a filter to have the callback run before the class's own
       handling. Plain codes must stay below this bit. In C++ the OR gives an int and needs a cast
       back to the enum. */
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

struct _lv_event_t {
    /* While an event bubbles, current_target is the object whose handlers run now and
       original_target stays the object the event was first sent to. */
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    /* Links to another event record, so that an event sent from inside a handler can be chained to
       the outer one. */
    lv_event_t* prev;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

/* INHERIT is 0, so a class record that leaves the field out of its initialiser takes the answer
   from its base class. */
typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

/* Decides whether new objects join the default group; here too, a field left at 0 defers to the
   base class. */
typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

/* Unlike the two enums above, 0 means FALSE here: a class has to ask for theme inheritance
   explicitly. */
typedef enum {
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
} lv_obj_class_theme_inheritable_t;

/* One constant record per widget class, shared by all its instances. */
struct _lv_obj_class_t {
    const lv_obj_class_t* base_class;
    /* Constructors run from the root class down to the most derived one, so a constructor can rely
       on its base part being ready; destructors run in the reverse order. class_p tells which
       class in the chain is being handled, which may differ from obj->class_p. */
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    void* user_data;
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    /* Size in bytes of the whole widget struct, including the embedded base object. With 16 bits
       the limit is 65535; a larger struct would have its size cut and too little memory allocated. */
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

/* Each flag is one bit, so flags can be combined with OR; bit 22 has no name here. */
typedef enum {
    LV_OBJ_FLAG_HIDDEN = (1L << 0),
    LV_OBJ_FLAG_CLICKABLE = (1L << 1),
    LV_OBJ_FLAG_CLICK_FOCUSABLE = (1L << 2),
    LV_OBJ_FLAG_CHECKABLE = (1L << 3),
    LV_OBJ_FLAG_SCROLLABLE = (1L << 4),
    LV_OBJ_FLAG_SCROLL_ELASTIC = (1L << 5),
    LV_OBJ_FLAG_SCROLL_MOMENTUM = (1L << 6),
    LV_OBJ_FLAG_SCROLL_ONE = (1L << 7),
    LV_OBJ_FLAG_SCROLL_CHAIN_HOR = (1L << 8),
    LV_OBJ_FLAG_SCROLL_CHAIN_VER = (1L << 9),
    /* Two bits at once, 0x100 | 0x200 = 0x300. With only the horizontal bit set, lv_obj_has_flag
       gives false for this value and lv_obj_has_flag_any gives true. */
    LV_OBJ_FLAG_SCROLL_CHAIN = (LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER),
    LV_OBJ_FLAG_SCROLL_ON_FOCUS = (1L << 10),
    LV_OBJ_FLAG_SCROLL_WITH_ARROW = (1L << 11),
    LV_OBJ_FLAG_SNAPPABLE = (1L << 12),
    LV_OBJ_FLAG_PRESS_LOCK = (1L << 13),
    LV_OBJ_FLAG_EVENT_BUBBLE = (1L << 14),
    LV_OBJ_FLAG_GESTURE_BUBBLE = (1L << 15),
    LV_OBJ_FLAG_ADV_HITTEST = (1L << 16),
    LV_OBJ_FLAG_IGNORE_LAYOUT = (1L << 17),
    LV_OBJ_FLAG_FLOATING = (1L << 18),
    LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS = (1L << 19),
    LV_OBJ_FLAG_OVERFLOW_VISIBLE = (1L << 20),
    LV_OBJ_FLAG_FLEX_IN_NEW_TRACK = (1L << 21),
    LV_OBJ_FLAG_LAYOUT_1 = (1L << 23),
    LV_OBJ_FLAG_LAYOUT_2 = (1L << 24),
    LV_OBJ_FLAG_WIDGET_1 = (1L << 25),
    LV_OBJ_FLAG_WIDGET_2 = (1L << 26),
    LV_OBJ_FLAG_USER_1 = (1L << 27),
    LV_OBJ_FLAG_USER_2 = (1L << 28),
    LV_OBJ_FLAG_USER_3 = (1L << 29),
    /* Bit 30 is the last one that 1L can be shifted to without overflow where long has 32 bits. */
    LV_OBJ_FLAG_USER_4 = (1L << 30),
} lv_obj_flag_t;

typedef enum {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

/* The object record. Widgets of user classes embed it as their first
 * member; spec_attr holds the layer's private data. */
struct _lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    void* spec_attr;
    void* user_data;
    /* Absolute coordinates with inclusive ends: x1 = 10 and x2 = 19 make a width of 10. */
    lv_area_t coords;
    uint32_t flags;
    lv_state_t state;
    /* The bit-fields from here on use 13 of 16 bits, so three more one-bit flags fit without
       growing the record. */
    uint16_t layout_inv : 1;
    uint16_t readjust_scroll_after_layout : 1;
    uint16_t scr_layout_inv : 1;
    uint16_t skip_trans : 1;
    /* Six bits count at most 63 styles; one more would wrap the count to 0. */
    uint16_t style_cnt : 6;
    uint16_t h_layout : 1;
    uint16_t w_layout : 1;
    uint16_t is_deleting : 1;
};

extern const lv_obj_class_t lv_obj_class;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
/* First step of creation: allocates instance_size bytes and links the object to its parent. The
   constructors have not run yet, so call lv_obj_class_init_obj before using the object. */
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
/* Deletes the children too, so pointers to any object below obj become stale as well. */
void lv_obj_delete(lv_obj_t* obj);
/* Deletes the children and keeps obj itself. */
void lv_obj_clean(lv_obj_t* obj);
void lv_obj_delete_delayed(lv_obj_t* obj, uint32_t delay_ms);
/* Looks for the pointer among the live objects instead of reading through it, so a stale pointer
   may be passed. A new object that got the same address also gives true. */
bool lv_obj_is_valid(const lv_obj_t* obj);

void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
/* A negative idx counts from the end: with three children, -1 gives the one at index 2. Out of
   range gives NULL. */
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
/* Adds the flag when v is true and removes it when false, which saves the caller a branch;
   lv_obj_set_flag has the same parameters. */
void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
/* True only when all bits of f are set; use the _any form to test for at least one. */
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
/* Exact class test. */
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
/* True when the class or one of its base classes is class_p. */
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_is_group_def(lv_obj_t* obj);

/* Events */
lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter,
                                    void* user_data);
uint32_t lv_obj_get_event_count(lv_obj_t* obj);
bool lv_obj_remove_event(lv_obj_t* obj, uint32_t index);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
/* Removes only callbacks registered with this same user_data and returns how many it removed. */
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb,
                                               void* user_data);
/* Handlers run before this returns and may delete obj. LV_RESULT_INVALID reports that, and the
   caller must then not touch obj again. */
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);
/* Called from a class's event_cb to let its base class handle the event. class_p must be the class
   that owns the calling handler, not the object's class: in a derived widget the latter would lead
   back to the same handler and recurse without end. */
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
/* Returns void* because the target need not be an object; the _obj forms are for handlers that
   know it is one. */
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
lv_event_code_t lv_event_get_code(lv_event_t* e);
/* The meaning of the pointer depends on the event code, so check the code before casting. */
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);
/* SIZE_CHANGED: the old coordinates. */
const lv_area_t* lv_event_get_old_size(lv_event_t* e);
/* For GET_SELF_SIZE: the handler writes the size of its content into this point, and the sender
   reads it back. */
lv_point_t* lv_event_get_self_size_info(lv_event_t* e);
/* DRAW_MAIN and DRAW_POST: the layer the object is drawn on, clipped to the
 * object. */
lv_layer_t* lv_event_get_layer(lv_event_t* e);

/* Geometry */
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
/* Places obj once, from where base is now; if base moves later, obj does not follow. */
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs);
void lv_obj_center(lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
/* Position relative to the parent, while lv_obj_get_coords gives absolute values. Like the size
   getters, it reads the result of the last layout pass, so call lv_obj_update_layout first if a
   position or size was just set. */
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
/* Width inside padding and border: 100 wide with 8 of padding and a border of 2 on both sides
   leaves 80. */
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);
int32_t lv_obj_get_self_width(const lv_obj_t* obj);
int32_t lv_obj_get_self_height(const lv_obj_t* obj);
bool lv_obj_refresh_self_size(lv_obj_t* obj);
void lv_obj_update_layout(const lv_obj_t* obj);
/* Only marks the layout as outdated; the work is done later or by lv_obj_update_layout, so several
   changes cost one pass. */
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
bool lv_obj_is_layout_positioned(const lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
/* Also switches the object to the flex layout, so no separate lv_obj_set_layout call is needed. */
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place);
/* Children with a grow value share the free space of their track in proportion: 90 free pixels
   with grow 1 and 2 become 30 and 60. 0 turns growing off. */
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
void lv_obj_invalidate(const lv_obj_t* obj);
bool lv_obj_is_visible(const lv_obj_t* obj);

/* Scrolling (offsets only in this part of the layer) */
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
/* Grows as the content moves up, opposite in sign to the dy of lv_obj_scroll_by: from 0, a dy of
   -20 gives 20. */
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);

void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
/* Limits the movement to the scrollable range, whereas lv_obj_scroll_by may go past the ends. */
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
/* Scrolls every scrollable ancestor as needed; the plain form moves only the direct parent. */
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);
/* Distance left to scroll in this direction. Content 300 high in a view of 200, scrolled by 30,
   gives 30 at the top and 70 at the bottom. */
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
bool lv_obj_is_scrolling(const lv_obj_t* obj);

/* Focus groups */
typedef void (*lv_group_focus_cb_t)(lv_group_t*);
lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
lv_group_t* lv_group_get_default(void);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
/* Needs no group argument, since an object belongs to at most one group. */
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);

/* Styles on objects */
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Turn off around a batch of style changes to avoid a refresh for each one, then turn it on again;
   the setting is global, not per object. */
void lv_obj_enable_style_refresh(bool en);
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector);
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector);
/* Read the union member that matches the property's kind in LV_STYLE_PROPS. */
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Keeps bits 16 to 23: the selector 0x020001 gives 0x020000, LV_PART_INDICATOR. */
static inline lv_part_t lv_obj_style_get_selector_part(lv_style_selector_t selector) {
    return selector & 0xFF0000;
}
/* Keeps the low 16 bits: the same 0x020001 gives 0x0001, LV_STATE_CHECKED. */
static inline lv_state_t lv_obj_style_get_selector_state(lv_style_selector_t selector) {
    return selector & 0xFFFF;
}

/* Declares a setter and a getter per property; WIDTH gives lv_obj_set_style_width and
   lv_obj_get_style_width, both with int32_t. The getter takes only a part because the state comes
   from the object itself. */
#define LV_OBJ_STYLE_ACCESS_DECL_(NAME, name, type, kind, inh)                                     \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector);         \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_STYLE_PROPS(LV_OBJ_STYLE_ACCESS_DECL_)
#undef LV_OBJ_STYLE_ACCESS_DECL_
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
/* Padding plus border width on that side: 8 and 2 give 10. */
int32_t lv_obj_get_style_space_left(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_right(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_top(const lv_obj_t* obj, lv_part_t part);
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* obj, lv_part_t part);

#ifdef __cplusplus
}
#endif

#endif /* LV_OBJ_H */
