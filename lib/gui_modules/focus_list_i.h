// Shared by the menu and the submenu: a column of items in a focus group
// that does not wrap, driven by short key presses.
#pragma once

#include <cstdint>

#include "widget.h"

/** Column flex, instant scrolling to the focused item, and a new group. */
lv_group_t* focus_list_setup(lv_obj_t* list);

/** Position of the focused item; the item count when none is focused. */
uint32_t focus_list_selected(lv_group_t* group);
/** index below the item count, else halt. */
void focus_list_select(lv_group_t* group, uint32_t index);

/** Short Up: next item, short Down: previous, short Ok or Start: activate
 *  the focused item (which may delete the list: nothing is touched after).
 *  True when consumed. */
bool focus_list_input(lv_group_t* group, const InputEvent* event, void (*activate)(lv_obj_t* item));

/** Adds or removes the focused state on a part of an item. */
void focus_list_mark(lv_obj_t* part, bool focused);
