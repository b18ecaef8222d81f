// Objects: classes, tree, flags, states, events and geometry setters.
#include "lv_internal.hpp"

#include <algorithm>

using lvh::data;
using lvh::ObjData;
using lvh::state;

namespace lvh {

// Builds and manages the object tree: creation, deletion, reparenting, flags, states, events, and
// position and size setters. A new object is first allocated and linked, then initialised by
// theme, constructors from base to derived, and a single style refresh; deletion undoes this from
// the children upwards. Events pass through preprocess callbacks, the class handlers and then the
// ordinary callbacks, and a linked stack of running events lets a deletion inside a handler stop
// the senders further out. Setters store styles or flags and mark the display dirty, while
// coordinates are read as the last layout left them. The list of live objects in the shared state
// is what decides whether a pointer is still valid.
bool has_class_in_chain(const lv_obj_class_t* c, const lv_obj_class_t* base) {
    for(; c; c = c->base_class)
        if(c == base)
            return true;
    return false;
}

// Only root objects record a display, so the walk goes up to the root first. A null object or a
// root without a display falls back to the default display, which may itself be null.
lv_display_t* obj_display(const lv_obj_t* obj) {
    const lv_obj_t* o = obj;
    while(o && o->parent)
        o = o->parent;
    if(o && data(o)->disp)
        return data(o)->disp;
    return state().default_disp;
}

// Requests both a new layout and a redraw. Does nothing when there is no display yet.
void obj_changed(lv_obj_t* obj) {
    lv_display_t* d = obj_display(obj);
    if(!d)
        return;
    display_mark_layout(d);
    display_mark_invalid(d);
}

void event_mark_deleted(void* target) {
    // Events can nest when a handler sends another one. Walking the prev links reaches every event
    // still running, so each sender using this target learns that it is gone.
    for(lv_event_t* e = state().event_head; e; e = e->prev) {
        if(e->current_target == target || e->original_target == target)
            e->deleted = 1;
    }
}

// Runs the callbacks of one phase, preprocess or normal, in the order they were added.
// LV_RESULT_INVALID means the object was deleted, while a stopped event still returns
// LV_RESULT_OK.
static lv_result_t call_user_events(std::vector<EventDsc*>& list, lv_event_t* e, bool preprocess) {
    // Callbacks may add or remove callbacks: walk a copy and skip removed ones.
    std::vector<EventDsc*> copy = list;
    for(EventDsc* d : copy) {
        // The lookup must come before the read of d->removed: lv_obj_remove_event frees the
        // descriptor at once, so a pointer missing from the live list may not be dereferenced.
        if(std::find(list.begin(), list.end(), d) == list.end() || d->removed)
            continue;
        bool is_pre = (d->filter & LV_EVENT_PREPROCESS) != 0;
        if(is_pre != preprocess)
            continue;
        // The preprocess bit shares the filter value with the event code and has to be stripped
        // before comparing.
        lv_event_code_t f = lv_event_code_t(d->filter & ~LV_EVENT_PREPROCESS);
        if(f != LV_EVENT_ALL && f != e->code)
            continue;
        // All callbacks share one event object, so the user data is set anew before each call.
        e->user_data = d->user_data;
        d->cb(e);
        // Tested right after the callback because list lives in the object's data, which is freed
        // with the object. Going round the loop again would read freed memory.
        if(e->deleted)
            return LV_RESULT_INVALID;
        if(e->stop_processing)
            return LV_RESULT_OK;
    }
    return LV_RESULT_OK;
}

// Sends one event through all three phases and reports LV_RESULT_INVALID if the object was deleted
// on the way. After that result the caller must not touch obj.
lv_result_t send_event_core(lv_obj_t* obj, lv_event_code_t code, void* param) {
    auto& s = state();
    lv_event_t e{};
    e.current_target = obj;
    e.original_target = obj;
    e.code = code;
    e.param = param;
    e.prev = s.event_head;
    // The event lives on this call's stack and is linked in only while the call runs;
    // event_mark_deleted finds it through this link.
    s.event_head = &e;
    lv_result_t res = call_user_events(data(obj)->events, &e, true);
    // A stop also ends the later phases, so a preprocess callback can keep the class handlers from
    // seeing the event.
    if(res == LV_RESULT_OK && !e.stop_processing) {
        res = lv_obj_event_base(nullptr, &e); // the class handlers, derived first
        if(res == LV_RESULT_OK && !e.deleted && !e.stop_processing)
            res = call_user_events(data(obj)->events, &e, false);
    }
    if(e.deleted)
        res = LV_RESULT_INVALID;
    // Must happen on every path out, or the head would keep pointing to a dead stack frame. The
    // event is local, so this is valid even if obj has been freed.
    s.event_head = e.prev;
    return res;
}

} // namespace lvh

namespace {

void obj_free_events(std::vector<lvh::EventDsc*>& v) {
    // The list holds pointers to the inner EventDsc, but the allocation was an lv_event_dsc_t. The
    // cast back relies on the descriptor being its first member.
    for(auto* d : v)
        delete reinterpret_cast<lv_event_dsc_t*>(d);
    v.clear();
}

// Recurses to the root class first, so a derived constructor finds the base part ready and can
// override its defaults.
void call_constructors(const lv_obj_class_t* c, lv_obj_t* obj) {
    if(!c)
        return;
    call_constructors(c->base_class, obj);
    if(c->constructor_cb)
        c->constructor_cb(c, obj);
}

// Tears down one object and its subtree. Handlers and destructors run while the object's data
// still exists; the memory is released last.
void obj_delete_core(lv_obj_t* obj) {
    if(obj->is_deleting)
        return;
    // Set before the delete event is sent, so a handler that deletes the same object again returns
    // early instead of freeing it twice.
    obj->is_deleting = 1;
    auto& s = state();
    if(lvh::send_event_core(obj, LV_EVENT_DELETE, nullptr) == LV_RESULT_INVALID) {
        // the handler cannot cancel a delete here; go on
    }
    ObjData* d = data(obj);
    // Each child removes itself from this vector as it is deleted, so the front is taken again
    // each time and no iterator is kept.
    while(!d->children.empty())
        obj_delete_core(d->children.front());
    // Deletes the animations that target this object, so that none runs on freed memory.
    lv_anim_delete(obj, nullptr);
    if(d->group)
        lvh::group_remove(obj);
    // Runs from derived to base, the reverse of the constructors, so a derived destructor can
    // still use what its base set up.
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if(c->destructor_cb)
            c->destructor_cb(c, obj);
    lv_obj_remove_style_all(obj);
    obj_free_events(d->events);
    if(obj->parent) {
        auto& sib = data(obj->parent)->children;
        sib.erase(std::remove(sib.begin(), sib.end(), obj), sib.end());
    } else if(lv_display_t* disp = d->disp) {
        // A root has no parent list to leave. It is dropped from the display's screens, and any
        // role it had there is cleared so that no dangling pointer stays behind.
        auto& scr = disp->d.screens;
        scr.erase(std::remove(scr.begin(), scr.end(), obj), scr.end());
        if(disp->d.act_scr == obj)
            disp->d.act_scr = nullptr;
        if(disp->d.top_layer == obj)
            disp->d.top_layer = nullptr;
        if(disp->d.sys_layer == obj)
            disp->d.sys_layer = nullptr;
        if(disp->d.bottom_layer == obj)
            disp->d.bottom_layer = nullptr;
    }
    // Done before the memory is freed, so that events still running for this object further up the
    // call stack see the deletion when control returns.
    lvh::event_mark_deleted(obj);
    s.all_objs.erase(std::remove(s.all_objs.begin(), s.all_objs.end(), obj), s.all_objs.end());
    delete d;
    obj->spec_attr = nullptr;
    lv_free(obj);
}

uint32_t instance_size(const lv_obj_class_t* c) {
    // Takes the nearest class in the chain that states a size, so a derived class may leave it at
    // zero and inherit. The plain object size is the last resort.
    for(; c; c = c->base_class)
        if(c->instance_size)
            return c->instance_size;
    return sizeof(lv_obj_t);
}

void obj_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // These are defaults for every class built on this one. The base constructor runs first, so a
    // derived one can remove what it does not want.
    lv_obj_add_flag(obj, lv_obj_flag_t(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE |
                                       LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC |
                                       LV_OBJ_FLAG_SCROLL_MOMENTUM | LV_OBJ_FLAG_SCROLL_WITH_ARROW |
                                       LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_GESTURE_BUBBLE));
    // Screens have no parent and so do not take focus on click by default.
    if(obj->parent)
        lv_obj_add_flag(obj,
                        lv_obj_flag_t(LV_OBJ_FLAG_CLICK_FOCUSABLE | LV_OBJ_FLAG_SCROLL_ON_FOCUS));
}

} // namespace

extern "C" {

// Root of the class chain. Its null base_class ends the walks over base classes.
const lv_obj_class_t lv_obj_class = {
    .base_class = nullptr,
    .constructor_cb = obj_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "lv_obj",
    .width_def = LV_DPI_DEF,
    .height_def = LV_DPI_DEF,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

// Allocates and links an object but runs no theme, constructor or event. lv_obj_class_init_obj
// must follow before the object is ready for use.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    auto& s = state();
    auto* obj = static_cast<lv_obj_t*>(lv_malloc_zeroed(instance_size(class_p)));
    obj->class_p = class_p;
    obj->parent = parent;
    // Needed before the object is linked or any setter is called, as data() is used from here on
    // for children, events and scroll state.
    obj->spec_attr = new ObjData();
    s.all_objs.push_back(obj);
    if(!parent) {
        lv_display_t* disp = s.default_disp;
        data(obj)->disp = disp;
        if(disp) {
            disp->d.screens.push_back(obj);
            // Edges are inclusive, so a width of 800 ends at 799.
            obj->coords = lv_area_t{0, 0, disp->d.hor_res - 1, disp->d.ver_res - 1};
        }
    } else {
        data(parent)->children.push_back(obj);
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        // An x2 one below x1 gives a width of 0, so the child starts out empty at its parent's
        // corner until a layout sizes it.
        obj->coords.x2 = obj->coords.x1 - 1;
        obj->coords.y2 = obj->coords.y1 - 1;
    }
    return obj;
}

// Second half of creation. The parent is told only at the end, when its handlers can already work
// with a finished child.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    if(!obj)
        return;
    lv_obj_mark_layout_as_dirty(obj);
    // Theme and constructors may set many styles. Refreshing is held back meanwhile and done once
    // below for all parts and properties.
    lv_obj_enable_style_refresh(false);
    lv_theme_apply(obj);
    call_constructors(obj->class_p, obj);
    lv_obj_enable_style_refresh(true);
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    // Done after the constructors. Whether the object joins the default group is decided by its
    // class, not by a flag on the object.
    if(lv_group_t* g = lv_group_get_default(); g && lv_obj_is_group_def(obj))
        lv_group_add_obj(g, obj);
    if(obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
        lv_obj_invalidate(obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Public entry for deletion. Null, already deleted and currently deleting objects are ignored, so
// a repeated call does nothing.
void lv_obj_delete(lv_obj_t* obj) {
    if(!obj || !lv_obj_is_valid(obj) || obj->is_deleting)
        return;
    lv_obj_invalidate(obj);
    // Parent and display are read now because obj is freed by the next call.
    lv_obj_t* parent = obj->parent;
    lv_display_t* disp = lvh::obj_display(obj);
    obj_delete_core(obj);
    // Handlers that ran during the deletion may have deleted the parent too, so it is looked up
    // again before use.
    if(parent && lv_obj_is_valid(parent)) {
        lv_obj_mark_layout_as_dirty(parent);
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
    if(disp) {
        lvh::display_mark_layout(disp);
        lvh::display_mark_invalid(disp);
    }
}

void lv_obj_clean(lv_obj_t* obj) {
    // Deleting the first child shifts the others forward, so index 0 is valid until none are left.
    while(lv_obj_get_child_count(obj))
        lv_obj_delete(lv_obj_get_child(obj, 0));
}

static void delete_timer_cb(lv_timer_t* t) {
    lv_obj_delete(static_cast<lv_obj_t*>(t->user_data));
}

void lv_obj_delete_delayed(lv_obj_t* obj, uint32_t delay_ms) {
    // The timer keeps only the raw pointer. If the object is gone when it fires, lv_obj_delete
    // finds it missing from the live list and returns.
    lv_timer_t* t = lv_timer_create(delete_timer_cb, delay_ms, obj);
    lv_timer_set_repeat_count(t, 1);
}

// Compares addresses only and does not read through obj, so it may be called with a pointer to a
// freed object. The search is linear in the number of live objects.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    auto& v = state().all_objs;
    return obj && std::find(v.begin(), v.end(), obj) != v.end();
}

// Moves an object to the end of another parent's children. Screens cannot be given a parent this
// way, and a null or unchanged parent is ignored.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    if(!obj->parent || !parent || obj->parent == parent)
        return;
    lv_obj_invalidate(obj);
    auto& old = data(obj->parent)->children;
    old.erase(std::remove(old.begin(), old.end(), obj), old.end());
    lv_obj_t* old_parent = obj->parent;
    obj->parent = parent;
    data(parent)->children.push_back(obj);
    // Both sides need a new layout: the old parent may close the gap, and the object takes its
    // place under the new one.
    lv_obj_mark_layout_as_dirty(old_parent);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_send_event(old_parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
}

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    return obj ? obj->parent : nullptr;
}
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    const lv_obj_t* o = obj;
    while(o->parent)
        o = o->parent;
    return const_cast<lv_obj_t*>(o);
}
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    return lvh::obj_display(obj);
}

// Negative indexes count from the end. With three children, -1 becomes 2, the last one, while -4
// becomes -1 and returns null.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    auto& c = data(obj)->children;
    int32_t n = int32_t(c.size());
    if(idx < 0)
        idx += n;
    if(idx < 0 || idx >= n)
        return nullptr;
    return c[size_t(idx)];
}
uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    return obj ? uint32_t(data(obj)->children.size()) : 0;
}
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if(!obj->parent)
        return -1;
    auto& c = data(obj->parent)->children;
    auto it = std::find(c.begin(), c.end(), obj);
    return it == c.end() ? -1 : int32_t(it - c.begin());
}
// Changes the order among siblings. Negative indexes count from the end, and values out of range
// are clamped to the first or last place.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    if(!obj->parent)
        return;
    auto& c = data(obj->parent)->children;
    int32_t n = int32_t(c.size());
    if(index < 0)
        index += n;
    if(index < 0)
        index = 0;
    if(index >= n)
        index = n - 1;
    c.erase(std::find(c.begin(), c.end(), obj));
    // The index applies to the list after removal, so it is the final position: moving A to 2 in
    // A, B, C, D gives B, C, A, D.
    c.insert(c.begin() + index, obj);
    lv_obj_mark_layout_as_dirty(obj->parent);
    lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj->parent);
}
void lv_obj_set_user_data(lv_obj_t* obj, void* u) {
    obj->user_data = u;
}
void* lv_obj_get_user_data(lv_obj_t* obj) {
    return obj->user_data;
}

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    uint32_t before = obj->flags;
    obj->flags |= uint32_t(f);
    // These flags decide whether the object takes part in its parent's layout, so the parent has
    // to be laid out again. This also happens when the flag was already set.
    if((f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) ||
       was_hidden) {
        if(obj->parent)
            lv_obj_mark_layout_as_dirty(obj->parent);
        lvh::obj_changed(obj);
    }
    // Setting flags that are all present already causes no redraw from here.
    if(before != obj->flags)
        lv_obj_invalidate(obj);
}
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    if(obj->flags & uint32_t(f))
        lv_obj_invalidate(obj);
    obj->flags &= ~uint32_t(f);
    if(f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) {
        // The object itself is marked as well as its parent, because its own content may need a
        // layout once it is shown or placed again.
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent)
            lv_obj_mark_layout_as_dirty(obj->parent);
        lvh::obj_changed(obj);
    }
}
void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if(v)
        lv_obj_add_flag(obj, f);
    else
        lv_obj_remove_flag(obj, f);
}
void lv_obj_set_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    lv_obj_update_flag(obj, f, v);
}
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    // True only if all the given bits are set; lv_obj_has_flag_any accepts one of them.
    return (obj->flags & f) == uint32_t(f);
}
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) {
    return (obj->flags & f) != 0;
}

static void set_state(lv_obj_t* obj, lv_state_t st) {
    // An unchanged state skips the style refresh, so callers may set a state repeatedly at little
    // cost.
    if(obj->state == st)
        return;
    obj->state = st;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    // Inherited text properties follow a parent's state.
    for(lv_obj_t* c : data(obj)->children)
        lv_obj_invalidate(c);
}
void lv_obj_add_state(lv_obj_t* obj, lv_state_t st) {
    set_state(obj, obj->state | st);
}
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t st) {
    set_state(obj, obj->state & ~st);
}
void lv_obj_set_state(lv_obj_t* obj, lv_state_t st, bool v) {
    if(v)
        lv_obj_add_state(obj, st);
    else
        lv_obj_remove_state(obj, st);
}
lv_state_t lv_obj_get_state(const lv_obj_t* obj) {
    return obj->state;
}
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t st) {
    // One matching bit is enough here, unlike lv_obj_has_flag, which needs all of them.
    return (obj->state & st) != 0;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) {
    return obj->class_p;
}
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* c) {
    // Exact match only. lv_obj_has_class also accepts classes derived from c.
    return obj && obj->class_p == c;
}
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* c) {
    return obj && lvh::has_class_in_chain(obj->class_p, c);
}
bool lv_obj_is_group_def(lv_obj_t* obj) {
    // The nearest class that does not say inherit decides. If the whole chain inherits, the object
    // stays out of the default group.
    for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if(c->group_def != LV_OBJ_CLASS_GROUP_DEF_INHERIT)
            return c->group_def == LV_OBJ_CLASS_GROUP_DEF_TRUE;
    return false;
}

/* ---------------- Events ---------------- */

lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t cb, lv_event_code_t filter,
                                    void* user_data) {
    // The object owns this descriptor until the event is removed or the object is deleted. The
    // list stores the address of the inner member, while the caller gets the outer struct.
    auto* d = new lv_event_dsc_t{lvh::EventDsc{cb, filter, user_data, false}};
    data(obj)->events.push_back(&d->d);
    return d;
}
uint32_t lv_obj_get_event_count(lv_obj_t* obj) {
    return uint32_t(data(obj)->events.size());
}
// Frees the descriptor at once and shifts later ones down by one index. It may be called from
// inside a callback because the dispatcher checks its copy against this list.
bool lv_obj_remove_event(lv_obj_t* obj, uint32_t index) {
    auto& v = data(obj)->events;
    if(index >= v.size())
        return false;
    delete reinterpret_cast<lv_event_dsc_t*>(v[index]);
    v.erase(v.begin() + index);
    return true;
}
// Removes the first match only; a callback added twice needs two calls.
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t cb) {
    auto& v = data(obj)->events;
    for(uint32_t i = 0; i < v.size(); i++)
        if(v[i]->cb == cb)
            return lv_obj_remove_event(obj, i);
    return false;
}
// Removes every callback with this user data and returns how many there were. A null cb matches
// any function, but user_data must always match.
uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t cb, void* user_data) {
    auto& v = data(obj)->events;
    uint32_t n = 0;
    for(uint32_t i = 0; i < v.size();) {
        if((cb == nullptr || v[i]->cb == cb) && v[i]->user_data == user_data) {
            // The next entry moves into slot i after a removal, so i is not advanced in this
            // branch.
            lv_obj_remove_event(obj, i);
            n++;
        } else {
            i++;
        }
    }
    return n;
}

lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param) {
    if(!obj)
        return LV_RESULT_INVALID;
    return lvh::send_event_core(obj, code, param);
}

// Calls the nearest class handler. A null class_p starts at the object's own class; a handler
// passes its own class to continue with its base. Each handler must make that call itself for the
// base classes to see the event.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(e->current_target);
    const lv_obj_class_t* base = class_p ? class_p->base_class : obj->class_p;
    // Classes without a handler are skipped, so they need not forward events.
    while(base && base->event_cb == nullptr)
        base = base->base_class;
    if(!base)
        return LV_RESULT_OK;
    base->event_cb(base, e);
    // Read from the event and not from the object, which the handler may have freed.
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

void* lv_event_get_target(lv_event_t* e) {
    return e->original_target;
}
void* lv_event_get_current_target(lv_event_t* e) {
    return e->current_target;
}
lv_obj_t* lv_event_get_target_obj(lv_event_t* e) {
    return static_cast<lv_obj_t*>(e->original_target);
}
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) {
    return static_cast<lv_obj_t*>(e->current_target);
}
lv_event_code_t lv_event_get_code(lv_event_t* e) {
    return lv_event_code_t(e->code & ~LV_EVENT_PREPROCESS);
}
void* lv_event_get_param(lv_event_t* e) {
    return e->param;
}
void* lv_event_get_user_data(lv_event_t* e) {
    return e->user_data;
}
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
    // The parameter has a different type for each event code, so other codes give null instead of
    // a wrong cast.
    return e->code == LV_EVENT_SCROLL_BEGIN ? static_cast<lv_anim_t*>(e->param) : nullptr;
}
const lv_area_t* lv_event_get_old_size(lv_event_t* e) {
    return e->code == LV_EVENT_SIZE_CHANGED ? static_cast<const lv_area_t*>(e->param) : nullptr;
}
lv_layer_t* lv_event_get_layer(lv_event_t* e) {
    bool draw = e->code == LV_EVENT_DRAW_MAIN || e->code == LV_EVENT_DRAW_POST;
    return draw ? static_cast<lv_layer_t*>(e->param) : nullptr;
}
lv_point_t* lv_event_get_self_size_info(lv_event_t* e) {
    // No code check here: the caller must know that the current event carries a point.
    return static_cast<lv_point_t*>(e->param);
}

/* ---------------- Geometry setters ---------------- */

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) {
    // Only the local style for the default selector is written. The object's coordinates are not
    // changed here, so getters may show the old place until the next layout.
    lv_obj_set_style_x(obj, x, 0);
}
void lv_obj_set_y(lv_obj_t* obj, int32_t y) {
    lv_obj_set_style_y(obj, y, 0);
}
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_style_width(obj, w, 0);
}
void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_style_height(obj, h, 0);
}
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) {
    lv_obj_set_style_align(obj, align, 0);
}
// With an alignment set, x and y are offsets from the aligned place, not from the parent's corner.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x, int32_t y) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x, y);
}
void lv_obj_center(lv_obj_t* obj) {
    lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

// Places obj relative to base once, using their current sizes. The result is stored as a plain
// position, so obj does not follow if base moves later.
void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs,
                     int32_t y_ofs) {
    // Sizes and coordinates below must be current, so pending layouts are carried out first.
    lv_obj_update_layout(obj);
    lv_obj_t* parent = obj->parent;
    if(!parent)
        return;
    // A null base means aligning to the parent.
    if(!base)
        base = parent;
    lv_obj_update_layout(base);
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    int32_t bw = lv_obj_get_width(base), bh = lv_obj_get_height(base);
    // The inner alignments use base's content box, inside its padding; the LV_ALIGN_OUT ones use
    // its full outer size.
    int32_t bcw = lv_obj_get_content_width(base), bch = lv_obj_get_content_height(base);
    int32_t bl = lv_obj_get_style_space_left(base, 0), bt = lv_obj_get_style_space_top(base, 0);
    int32_t x = 0, y = 0;
    if(align == LV_ALIGN_DEFAULT)
        align = LV_ALIGN_TOP_LEFT;
    switch(align) {
        case LV_ALIGN_CENTER:
            // Centre within the content box, shifted by the left space: with bcw = 100, w = 30 and
            // bl = 10, x = 50 - 15 + 10 = 45.
            x = bcw / 2 - w / 2 + bl;
            y = bch / 2 - h / 2 + bt;
            break;
        case LV_ALIGN_TOP_LEFT:
            x = bl;
            y = bt;
            break;
        case LV_ALIGN_TOP_MID:
            x = bcw / 2 - w / 2 + bl;
            y = bt;
            break;
        case LV_ALIGN_TOP_RIGHT:
            x = bcw - w + bl;
            y = bt;
            break;
        case LV_ALIGN_BOTTOM_LEFT:
            x = bl;
            y = bch - h + bt;
            break;
        case LV_ALIGN_BOTTOM_MID:
            x = bcw / 2 - w / 2 + bl;
            y = bch - h + bt;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x = bcw - w + bl;
            y = bch - h + bt;
            break;
        case LV_ALIGN_LEFT_MID:
            x = bl;
            y = bch / 2 - h / 2 + bt;
            break;
        case LV_ALIGN_RIGHT_MID:
            x = bcw - w + bl;
            y = bch / 2 - h / 2 + bt;
            break;
        case LV_ALIGN_OUT_TOP_LEFT:
            x = 0;
            // Puts obj directly above base. With base starting at 50 and h = 20, obj covers
            // 30..49, touching but not overlapping.
            y = -h;
            break;
        case LV_ALIGN_OUT_TOP_MID:
            x = bw / 2 - w / 2;
            y = -h;
            break;
        case LV_ALIGN_OUT_TOP_RIGHT:
            x = bw - w;
            y = -h;
            break;
        case LV_ALIGN_OUT_BOTTOM_LEFT:
            x = 0;
            y = bh;
            break;
        case LV_ALIGN_OUT_BOTTOM_MID:
            x = bw / 2 - w / 2;
            y = bh;
            break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT:
            x = bw - w;
            y = bh;
            break;
        case LV_ALIGN_OUT_LEFT_TOP:
            x = -w;
            y = 0;
            break;
        case LV_ALIGN_OUT_LEFT_MID:
            x = -w;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_OUT_LEFT_BOTTOM:
            x = -w;
            y = bh - h;
            break;
        case LV_ALIGN_OUT_RIGHT_TOP:
            x = bw;
            y = 0;
            break;
        case LV_ALIGN_OUT_RIGHT_MID:
            x = bw;
            y = bh / 2 - h / 2;
            break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM:
            x = bw;
            y = bh - h;
            break;
        default:
            break;
    }
    int32_t pl = lv_obj_get_style_space_left(parent, 0), pt = lv_obj_get_style_space_top(parent, 0);
    // So far x is relative to base's corner. This turns it into a position in the parent's content
    // area, undoing scroll and padding: x = 45, base at 120, parent at 100, scroll 30, pl = 10
    // gives 45 + 120 - 100 + 30 - 10 = 85.
    x += x_ofs + base->coords.x1 - parent->coords.x1 + lv_obj_get_scroll_x(parent) - pl;
    y += y_ofs + base->coords.y1 - parent->coords.y1 + lv_obj_get_scroll_y(parent) - pt;
    // Any other alignment would take the values just computed as offsets from a different anchor.
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* c) {
    *c = obj->coords;
}
// Position inside the parent's content area, with scrolling undone, matching what lv_obj_set_x
// takes for a top left alignment. With x1 = 165, parent at 100, scroll 30 and left space 10 it is
// 85. A screen returns its absolute coordinate.
int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if(!obj->parent)
        return obj->coords.x1;
    return obj->coords.x1 - obj->parent->coords.x1 + lv_obj_get_scroll_x(obj->parent) -
           lv_obj_get_style_space_left(obj->parent, 0);
}
int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if(!obj->parent)
        return obj->coords.y1;
    return obj->coords.y1 - obj->parent->coords.y1 + lv_obj_get_scroll_y(obj->parent) -
           lv_obj_get_style_space_top(obj->parent, 0);
}
int32_t lv_obj_get_width(const lv_obj_t* obj) {
    return lv_area_get_width(&obj->coords);
}
int32_t lv_obj_get_height(const lv_obj_t* obj) {
    return lv_area_get_height(&obj->coords);
}
int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    // Can be negative when the left and right spaces together exceed the width.
    return lv_obj_get_width(obj) - lv_obj_get_style_space_left(obj, 0) -
           lv_obj_get_style_space_right(obj, 0);
}
int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    return lv_obj_get_height(obj) - lv_obj_get_style_space_top(obj, 0) -
           lv_obj_get_style_space_bottom(obj, 0);
}
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* a) {
    *a = obj->coords;
    a->x1 += lv_obj_get_style_space_left(obj, 0);
    a->x2 -= lv_obj_get_style_space_right(obj, 0);
    a->y1 += lv_obj_get_style_space_top(obj, 0);
    a->y2 -= lv_obj_get_style_space_bottom(obj, 0);
}

// Tells whether the parent's layout decides the place of obj. Hidden, ignored and floating objects
// are left out, as is any object whose parent has no layout.
bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    if(lv_obj_has_flag_any(obj, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT |
                                              LV_OBJ_FLAG_FLOATING)))
        return false;
    return obj->parent && lv_obj_get_style_layout(obj->parent, 0) != LV_LAYOUT_NONE;
}
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) {
    lv_obj_set_style_layout(obj, uint16_t(layout), 0);
}
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    // Choosing a flow also turns the flex layout on, so no separate call to lv_obj_set_layout is
    // needed.
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t m, lv_flex_align_t c, lv_flex_align_t t) {
    lv_obj_set_style_flex_main_place(obj, m, 0);
    lv_obj_set_style_flex_cross_place(obj, c, 0);
    lv_obj_set_style_flex_track_place(obj, t, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, 0);
    // Growing takes up free space in the parent, so it is the parent that must be laid out again.
    if(obj->parent)
        lv_obj_mark_layout_as_dirty(obj->parent);
}

void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    // Only this object is flagged. The display is marked as well, so that it knows a layout is
    // pending.
    obj->layout_inv = 1;
    if(lv_display_t* d = lvh::obj_display(obj))
        lvh::display_mark_layout(d);
}

// Marks the whole display for redraw, not just the area of obj. Accepts null, and does nothing
// when there is no display.
void lv_obj_invalidate(const lv_obj_t* obj) {
    if(!obj)
        return;
    if(lv_display_t* d = lvh::obj_display(obj))
        lvh::display_mark_invalid(d);
}

// A hidden ancestor hides the object too, so the whole chain is checked. Position, clipping and
// which screen is active play no part.
bool lv_obj_is_visible(const lv_obj_t* obj) {
    for(const lv_obj_t* o = obj; o; o = o->parent)
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN))
            return false;
    return true;
}

/* ---------------- Scroll state ---------------- */

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    data(obj)->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return data(obj)->scrollbar_mode;
}
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t a) {
    // Stored without a redraw request, unlike the scrollbar mode, which changes what is drawn.
    data(obj)->snap_y = a;
}
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) {
    return data(obj)->snap_y;
}
// The offset is added back in lv_obj_get_x, so a positive value means that the content has moved
// to the left.
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) {
    return data(obj)->scroll_x;
}
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) {
    return data(obj)->scroll_y;
}

} // extern "C"
