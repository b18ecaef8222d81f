// Focus handling shared by the menu and the submenu.
#include "focus_list_i.h"

#include "core/check.h"

namespace {

// Moving to an item far down must not leave a half-scrolled list.
void focus_list_scroll_begin(lv_event_t* e) {
    // The event carries the scroll animation about to start, or null when the scroll is not
    // animated. A duration of 0 makes the jump immediate.
    auto* anim = static_cast<lv_anim_t*>(lv_event_get_param(e));
    if(anim)
        lv_anim_set_duration(anim, 0);
}

} // namespace

// The caller owns the returned group and has to add the items to it; nothing here ties the group's
// lifetime to the list. With wrapping off, moving past either end leaves the focus where it is.
lv_group_t* focus_list_setup(lv_obj_t* list) {
    lv_obj_set_layout(list, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(list, focus_list_scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_t* group = lv_group_create();
    mivo_check(group);
    lv_group_set_wrap(group, false);
    return group;
}

// Searches the group for the focused object. With three items and the second focused it returns 1;
// with none focused it returns 3. An empty group gives 0, so compare the result with the count
// before using it as an index, as focus_list_select halts on it.
uint32_t focus_list_selected(lv_group_t* group) {
    const uint32_t count = lv_group_get_obj_count(group);
    lv_obj_t* focused = lv_group_get_focused(group);
    for(uint32_t i = 0; focused && i < count; i++)
        if(lv_group_get_obj_by_index(group, i) == focused)
            return i;
    return count;
}

void focus_list_select(lv_group_t* group, uint32_t index) {
    mivo_check(index < lv_group_get_obj_count(group));
    lv_group_focus_obj(lv_group_get_obj_by_index(group, index));
}

bool focus_list_input(lv_group_t* group, const InputEvent* event,
                      void (*activate)(lv_obj_t* item)) {
    mivo_check(event);
    if(event->type != InputTypeShort)
        return false;
    switch(event->key) {
        case InputKeyUp:
            lv_group_focus_next(group);
            return true;
        case InputKeyDown:
            lv_group_focus_prev(group);
            return true;
        case InputKeyOk:
        case InputKeyStart: {
            lv_obj_t* item = lv_group_get_focused(group);
            // With nothing focused there is nothing to activate, yet the key still counts as
            // consumed.
            if(item)
                activate(item);
            return true;
        }
        default:
            return false;
    }
}

void focus_list_mark(lv_obj_t* part, bool focused) {
    if(!part)
        return;
    if(focused)
        lv_obj_add_state(part, LV_STATE_FOCUSED);
    else
        lv_obj_remove_state(part, LV_STATE_FOCUSED);
}
