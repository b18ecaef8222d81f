// Variable item list.
#include "var_item_list.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/check.h"

// The front display's font; absent from builds without the font set, which
// then always take the plain arrows.
extern "C" const lv_font_t lv_font_tiny5_8 __attribute__((weak));

namespace {

// The cursor and arrow labels point at these literals instead of copying them.
constexpr const char* kCursorText = "\xE2\x96\xB9";     // U+25B9
constexpr const char* kTinyArrowLeft = "\xE2\x97\x83";  // U+25C3
constexpr const char* kTinyArrowRight = "\xE2\x96\xB9"; // U+25B9
constexpr const char* kInfinity = "\xE2\x88\x9E";       // U+221E

VarItemList* var_item_list_checked(VarItemList* list) {
    mivo_check(list);
    return list;
}

// Checks the editor as well, because the callers go straight on to read or write its fields.
VarItem* var_item_checked(VarItem* item) {
    mivo_check(item);
    mivo_check(item->editor);
    return item;
}

lv_obj_t* var_item_create(const lv_obj_class_t* cls, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(cls, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// LVGL passes the scroll animation as the event parameter, or null when the scroll is not
// animated. A duration of 0 makes the list jump to the focused row instead of gliding.
void var_item_list_scroll_begin(lv_event_t* e) {
    auto* anim = static_cast<lv_anim_t*>(lv_event_get_param(e));
    if(anim)
        lv_anim_set_duration(anim, 0);
}

void var_item_mark(lv_obj_t* obj, lv_state_t state, bool on) {
    if(on)
        lv_obj_add_state(obj, state);
    else
        lv_obj_remove_state(obj, state);
}

// Redraws the arrows and the text from the editor's fields, so it has to run after each change to
// value, flags, suffix or choices. It calls no callback.
void var_item_editor_update(VarItemEditor* editor) {
    // An arrow is disabled when no step is left in its direction. With min equal to max both are.
    var_item_mark(editor->arrow_left, LV_STATE_DISABLED, editor->value == editor->min);
    var_item_mark(editor->arrow_right, LV_STATE_DISABLED, editor->value == editor->max);
    // Tested ahead of the type, so the flags work for all types and the suffix is dropped: a
    // spinbox with min 0, suffix "s" and the min flag shows the infinity sign at 0, not "0 s".
    if((editor->value == editor->min && (editor->flags & VAR_ITEM_FLAG_INFINITE_AT_MIN)) ||
       (editor->value == editor->max && (editor->flags & VAR_ITEM_FLAG_INFINITE_AT_MAX))) {
        lv_label_set_text(editor->text, kInfinity);
        return;
    }
    switch(editor->type) {
        case VarItemTypeSpinbox:
            // The cast to long makes the argument match %ld whatever type int32_t is on the
            // platform.
            if(editor->suffix)
                lv_label_set_text_fmt(editor->text, "%ld %s", long(editor->value), editor->suffix);
            else
                lv_label_set_text_fmt(editor->text, "%ld", long(editor->value));
            break;
        case VarItemTypeTimebox: {
            // The value is in minutes: 45 gives "45 m", 120 gives "2 h", 90 gives "1:30" and 65
            // gives "1:05", where %02ld pads the minutes. 0 gives "0 m", since the hour test comes
            // first.
            const long h = editor->value / 60;
            const long m = editor->value % 60;
            if(h == 0)
                lv_label_set_text_fmt(editor->text, "%ld m", m);
            else if(m == 0)
                lv_label_set_text_fmt(editor->text, "%ld h", h);
            else
                lv_label_set_text_fmt(editor->text, "%ld:%02ld", h, m);
            break;
        }
        case VarItemTypeSelector: {
            // The value indexes the texts. The sign is tested before the cast, as a negative value
            // would turn into a large unsigned one. A selector drawn before var_item_set_choices
            // has run halts here.
            mivo_check(editor->choices && editor->value >= 0 &&
                       uint32_t(editor->value) < editor->choices->count);
            const char* choice = editor->choices->text[editor->value];
            if(editor->suffix)
                lv_label_set_text_fmt(editor->text, "%s %s", choice, editor->suffix);
            else
                lv_label_set_text(editor->text, choice);
            break;
        }
        case VarItemTypeSwitch:
            lv_label_set_text(editor->text, editor->value ? "On" : "Off");
            break;
        default:
            mivo_crash("Unknown item type");
    }
}

// LVGL marks the row itself on focus, but not its children, so the cursor is marked here.
void var_item_focus_event(lv_event_t* e) {
    auto* item = static_cast<VarItem*>(lv_event_get_current_target(e));
    // LVGL deletes children before their parent. A row that loses the focus while being deleted no
    // longer has a cursor to mark.
    if(item->obj.is_deleting)
        return;
    var_item_mark(item->cursor, LV_STATE_FOCUSED, lv_event_get_code(e) == LV_EVENT_FOCUSED);
}

// Frees what var_item_set_suffix and var_item_set_choices allocated; LVGL knows nothing of this
// memory. Either pointer may be null: free accepts that for the suffix, and the choices are tested
// because their count is read.
void var_item_editor_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* editor = reinterpret_cast<VarItemEditor*>(obj);
    free(editor->suffix);
    if(editor->choices) {
        for(uint32_t i = 0; i < editor->choices->count; i++)
            free(editor->choices->text[i]);
        free(editor->choices->text);
        free(editor->choices);
    }
}

void var_item_list_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* list = reinterpret_cast<VarItemList*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(obj, var_item_list_scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
    list->group = lv_group_create();
    mivo_check(list->group);
    // Without wrap the focus stops at the first and last row.
    lv_group_set_wrap(list->group, false);
    list->edited = nullptr;
    // Set after the base class constructors have run, so it replaces a handler they may have set.
    list->base.input_feed_callback = var_item_list_input_callback;
}

// The group is not a child object and has to be deleted by hand. The rows are gone by now, each
// having left the group when it was deleted.
void var_item_list_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* list = reinterpret_cast<VarItemList*>(obj);
    lv_group_delete(list->group);
    list->group = nullptr;
}

// Builds the part all row types share: cursor, label and editor, with the value at min. The text
// is not drawn yet, because the suffix and choices come later and a selector without choices would
// halt in var_item_editor_update. Each public add function therefore ends with that update.
VarItem* var_item_list_add(VarItemList* list, const char* label, VarItemType type, int32_t min,
                           int32_t max, int32_t step, VarItemChangeCallback callback,
                           void* context) {
    var_item_list_checked(list);
    mivo_check(label);
    if(max < min)
        mivo_crash("Range error: min > max");
    // Taken in 64 bits, as the distance can exceed int32_t: from -2000000000 to 2000000000 it is
    // 4000000000.
    const int64_t range = int64_t(max) - min;
    // Step 0 is accepted just for min equal to max, and is sorted out before the modulo, which
    // would divide by zero. 0 to 10 in steps of 5 passes; in steps of 3 it leaves 1 and halts. The
    // input handler relies on this to land exactly on max.
    if(step == 0 ? range != 0 : step < 0 || range % step != 0)
        mivo_crash("Step error: range must be evenly divisible");

    auto* item = reinterpret_cast<VarItem*>(var_item_create(&var_item_lvgl_class, &list->base.obj));
    lv_obj_t* row = &item->obj;
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_layout(row, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    item->cursor = var_item_create(&var_item_cursor_lvgl_class, row);
    lv_label_set_text_static(item->cursor, kCursorText);
    item->label = lv_label_create(row);
    lv_label_set_long_mode(item->label, LV_LABEL_LONG_WRAP);
    lv_label_set_text(item->label, label);
    // The label grows into the width left by the cursor and the editor, and wraps there.
    lv_obj_set_flex_grow(item->label, 1);

    // The editor has to stay a direct child of the row: var_item_editor_set_edited and the
    // callbacks find the VarItem by asking for the editor's parent.
    auto* editor =
        reinterpret_cast<VarItemEditor*>(var_item_create(&var_item_editor_lvgl_class, row));
    item->editor = editor;
    lv_obj_t* eobj = &editor->obj;
    lv_obj_remove_flag(eobj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_layout(eobj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(eobj, LV_FLEX_FLOW_ROW);
    // The address of a weak symbol is null when nothing defines it, so it is tested before being
    // compared with the theme's font.
    const bool tiny =
        &lv_font_tiny5_8 != nullptr && lv_theme_get_font_normal(eobj) == &lv_font_tiny5_8;
    editor->arrow_left = var_item_create(&var_item_arrow_lvgl_class, eobj);
    lv_label_set_text_static(editor->arrow_left, tiny ? kTinyArrowLeft : "<");
    editor->text = lv_label_create(eobj);
    editor->arrow_right = var_item_create(&var_item_arrow_lvgl_class, eobj);
    lv_label_set_text_static(editor->arrow_right, tiny ? kTinyArrowRight : ">");
    editor->min = min;
    editor->max = max;
    editor->step = step;
    // Starting at min puts the value on the step grid, where var_item_set_value and the keys keep
    // it.
    editor->value = min;
    editor->flags = 0;
    editor->suffix = nullptr;
    editor->choices = nullptr;
    editor->callback = callback;
    editor->context = context;
    editor->type = type;

    lv_obj_add_event_cb(row, var_item_focus_event, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(row, var_item_focus_event, LV_EVENT_DEFOCUSED, nullptr);
    // LVGL focuses the first object of a group at once, so the focus handlers are registered
    // before this call; otherwise the first row would start with an unmarked cursor.
    lv_group_add_obj(list->group, row);
    return item;
}

// A null suffix is skipped before the type check. A real one is accepted for spinboxes and
// selectors, the two types whose text includes it, and once per row, so that no earlier copy is
// lost.
void var_item_set_suffix(VarItem* item, const char* suffix) {
    if(!suffix)
        return;
    VarItemEditor* editor = item->editor;
    mivo_check(editor->type == VarItemTypeSpinbox || editor->type == VarItemTypeSelector);
    mivo_check(editor->suffix == nullptr);
    editor->suffix = strdup(suffix);
}

// The function text_of hides how the source is laid out, so plain texts and key-value pairs share
// this copy loop. Each text is duplicated at its own index, which keeps index i of the source
// equal to value i of the row. The editor owns the copies.
void var_item_set_choices(VarItem* item, uint32_t count,
                          const char* (*text_of)(const void*, uint32_t), const void* source) {
    auto* choices = static_cast<VarItemSelectorChoices*>(malloc(sizeof(VarItemSelectorChoices)));
    choices->count = count;
    choices->text = static_cast<char**>(malloc(sizeof(char*) * count));
    for(uint32_t i = 0; i < count; i++) {
        const char* text = text_of(source, i);
        mivo_check(text);
        choices->text[i] = strdup(text);
    }
    item->editor->choices = choices;
}

// Moves the highlight between row and editor: while editing, the editor and cursor carry the
// edited state, and the row and cursor lose the focused state. The group's focus stays on the row,
// so leaving the editor returns to the same place.
void var_item_editor_set_edited(VarItemList* list, VarItemEditor* editor, bool edited) {
    auto* row = reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->obj));
    var_item_mark(&editor->obj, LV_STATE_EDITED, edited);
    var_item_mark(row->cursor, LV_STATE_EDITED, edited);
    var_item_mark(&row->obj, LV_STATE_FOCUSED, !edited);
    var_item_mark(row->cursor, LV_STATE_FOCUSED, !edited);
    // This pointer is the input handler's mode: null means the keys move between rows, otherwise
    // they go to this editor.
    list->edited = edited ? editor : nullptr;
}

// Redraws first, so a callback that reads the row finds the new value and text in step with each
// other.
void var_item_editor_changed(VarItemEditor* editor) {
    var_item_editor_update(editor);
    if(editor->callback)
        editor->callback(reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->obj)),
                         editor->context);
}

} // namespace

extern "C" {

// The extern declarations in the header give this class and those below external linkage; a const
// object in C++ would otherwise be local to its source file.
const lv_obj_class_t var_item_list_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = var_item_list_constructor,
    .destructor_cb = var_item_list_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-var-item-list",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(VarItemList),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t var_item_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "var-item",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(VarItem),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

const lv_obj_class_t var_item_cursor_lvgl_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "var-item-cursor",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The row's one class with a destructor, because the editor alone owns heap memory outside LVGL.
const lv_obj_class_t var_item_editor_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = var_item_editor_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "var-item-editor",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(VarItemEditor),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// With a class of their own the arrows can be styled apart from the value text, which is a plain
// label between them.
const lv_obj_class_t var_item_arrow_lvgl_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "var-item-arrow",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// The list belongs to parent and is deleted with it, so var_item_list_free must not follow.
VarItemList* var_item_list_alloc(Widget* parent) {
    mivo_check(parent);
    return reinterpret_cast<VarItemList*>(var_item_create(&var_item_list_lvgl_class, &parent->obj));
}

// Takes the rows, their editors and the copied texts along, so VarItem pointers are invalid
// afterwards.
void var_item_list_free(VarItemList* list) {
    lv_obj_delete(&var_item_list_checked(list)->base.obj);
}

Widget* var_item_list_get_base(VarItemList* list) {
    return &var_item_list_checked(list)->base;
}

VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix,
                                   int32_t min, int32_t max, int32_t step,
                                   VarItemChangeCallback callback, void* context) {
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeSpinbox, min, max, step, callback, context);
    var_item_set_suffix(item, suffix);
    var_item_editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context) {
    VarItem* item =
        var_item_list_add(list, label, VarItemTypeTimebox, min, max, step, callback, context);
    var_item_editor_update(item->editor);
    return item;
}

// The range follows from the count: 3 texts give the values 0 to 2 in steps of 1. A single text
// gives 0 to 0, with both arrows disabled.
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix,
                                    const char* const* texts, uint32_t count,
                                    VarItemChangeCallback callback, void* context) {
    mivo_check(texts);
    mivo_check(count > 0);
    VarItem* item = var_item_list_add(list, label, VarItemTypeSelector, 0, int32_t(count - 1), 1,
                                      callback, context);
    var_item_set_suffix(item, suffix);
    var_item_set_choices(
        item, count,
        [](const void* src, uint32_t i) { return static_cast<const char* const*>(src)[i]; }, texts);
    var_item_editor_update(item->editor);
    return item;
}

// Copies the keys but not the values, so the row's value is an index into pairs. The caller maps
// it back with pairs[index].value and needs the same order for var_item_set_value_key_value.
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label,
                                              const char* suffix, const VarItemKeyValue* pairs,
                                              uint32_t count, VarItemChangeCallback callback,
                                              void* context) {
    mivo_check(pairs);
    mivo_check(count > 0);
    VarItem* item = var_item_list_add(list, label, VarItemTypeSelector, 0, int32_t(count - 1), 1,
                                      callback, context);
    var_item_set_suffix(item, suffix);
    var_item_set_choices(
        item, count,
        [](const void* src, uint32_t i) { return static_cast<const VarItemKeyValue*>(src)[i].key; },
        pairs);
    var_item_editor_update(item->editor);
    return item;
}

VarItem* var_item_list_add_switch(VarItemList* list, const char* label,
                                  VarItemChangeCallback callback, void* context) {
    VarItem* item = var_item_list_add(list, label, VarItemTypeSwitch, 0, 1, 1, callback, context);
    var_item_editor_update(item->editor);
    return item;
}

// Needs a row whose text can be drawn, as it ends in the same update as the keys do. Setting the
// current value again returns early without a redraw.
void var_item_set_value(VarItem* item, int32_t value) {
    VarItemEditor* editor = var_item_checked(item)->editor;
    mivo_check(value >= editor->min && value <= editor->max);
    // Steps count from min: min 5, step 10 reaches 5, 15, 25.
    const int64_t offset = int64_t(value) - editor->min;
    // Step 0 occurs just with min equal to max, where the one valid offset is 0; testing it apart
    // avoids dividing by zero.
    mivo_check(editor->step == 0 ? offset == 0 : offset % editor->step == 0);
    if(value == editor->value)
        return;
    editor->value = value;
    var_item_editor_update(editor);
}

// The array needs an entry for each index from the row's min to its max, which the one passed to
// var_item_list_add_selector_key_value has. With the values 10, 20, 20, asking for 20 selects
// index 1.
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* pairs, int32_t value) {
    VarItemEditor* editor = var_item_checked(item)->editor;
    mivo_check(pairs);
    for(int32_t i = editor->min; i <= editor->max; i++) {
        if(pairs[i].value == value) {
            var_item_set_value(item, i);
            return;
        }
    }
    mivo_crash("Value not found");
}

// For a selector this is the index of the text, also when it was built from key-value pairs.
int32_t var_item_get_value(VarItem* item) {
    return var_item_checked(item)->editor->value;
}

// Replaces the whole set of flags, so pass both to have both, and 0 to clear them. The redraw
// shows the effect at once.
void var_item_set_flags(VarItem* item, uint32_t flags) {
    VarItemEditor* editor = var_item_checked(item)->editor;
    editor->flags = flags;
    var_item_editor_update(editor);
}

// Works in two modes, told apart by list->edited: moving between rows or changing one row's value.
// Returns true for the keys it uses and false for the rest.
bool var_item_list_input_callback(Widget* widget, const InputEvent* event) {
    mivo_check(widget);
    mivo_check(event);
    auto* list = reinterpret_cast<VarItemList*>(widget);
    if(event->type != InputTypeShort)
        return false;
    VarItemEditor* editor = list->edited;
    if(!editor) {
        switch(event->key) {
            case InputKeyUp:
                lv_group_focus_next(list->group);
                return true;
            case InputKeyDown:
                lv_group_focus_prev(list->group);
                return true;
            case InputKeyOk:
            case InputKeyStart: {
                // Null when the list has no rows; the key still counts as used.
                lv_obj_t* focused = lv_group_get_focused(list->group);
                if(focused)
                    var_item_editor_set_edited(list, reinterpret_cast<VarItem*>(focused)->editor,
                                               true);
                return true;
            }
            default:
                return false;
        }
    }
    switch(event->key) {
        case InputKeyUp:
            // Testing against max before adding is enough: the range is a multiple of step and the
            // value lies on the grid, so a step cannot overshoot. With 5 to 25 in steps of 10 the
            // value goes 5, 15, 25 and stays there, without further callbacks.
            if(editor->value < editor->max) {
                editor->value += editor->step;
                var_item_editor_changed(editor);
            }
            return true;
        case InputKeyDown:
            if(editor->value > editor->min) {
                editor->value -= editor->step;
                var_item_editor_changed(editor);
            }
            return true;
        case InputKeyOk:
        case InputKeyStart:
            // No callback here, since each step has already been reported as it was made.
            var_item_editor_set_edited(list, editor, false);
            return true;
        case InputKeyBack:
            var_item_editor_set_edited(list, editor, false);
            if(editor->callback)
                editor->callback(reinterpret_cast<VarItem*>(lv_obj_get_parent(&editor->obj)),
                                 editor->context);
            return true;
        // Other keys leave the editor open and the value unchanged.
        default:
            return false;
    }
}

} // extern "C"
