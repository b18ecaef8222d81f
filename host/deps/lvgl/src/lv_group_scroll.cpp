// Focus groups and scrolling offsets.
#include "lv_internal.hpp"

#include <algorithm>

using lvh::data;

// A focus ring. objs holds the members in the order they were added, which is also the order
// focus_step walks. Members are borrowed, and each points back through data(obj)->group, so the
// list and the back-pointer have to change together. focus is null while nothing has the focus.
struct _lv_group_t {
    std::vector<lv_obj_t*> objs;
    lv_obj_t* focus = nullptr;
    lv_group_focus_cb_t focus_cb = nullptr;
    bool frozen = false;
    bool editing = false;
    bool wrap = true;
};

namespace {

lv_group_t* g_default_group = nullptr;

// An object counts as hidden when it or one of its ancestors carries the flag, because a visible
// child of a hidden parent is not on screen either. A null object gives false.
bool hidden_up(const lv_obj_t* o) {
    for(; o; o = o->parent)
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN))
            return true;
    return false;
}

// Moves the focus in a fixed order: the old object loses its states and hears DEFOCUSED, then
// g->focus changes, then the new object hears FOCUSED. Handlers may do anything in between, so a
// result other than LV_RESULT_OK ends the change at that point. A null obj just clears the focus,
// and focusing the current object again sends nothing.
void set_focus(lv_group_t* g, lv_obj_t* obj) {
    if(g->focus == obj)
        return;
    lv_obj_t* old = g->focus;
    if(old) {
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
        if(lv_obj_send_event(old, LV_EVENT_DEFOCUSED, g) != LV_RESULT_OK)
            return;
    }
    g->focus = obj;
    if(!obj)
        return;
    lv_obj_add_state(obj, LV_STATE_FOCUSED);
    if(lv_obj_send_event(obj, LV_EVENT_FOCUSED, g) != LV_RESULT_OK)
        return;
    if(g->focus_cb)
        g->focus_cb(g);
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS))
        lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
}

// Moves the focus one visible object forward or back.
void focus_step(lv_group_t* g, int dir) {
    // A frozen group keeps its focus, and an empty one would make the modulo below divide by zero.
    if(g->frozen || g->objs.empty())
        return;
    int n = int(g->objs.size());
    int start;
    // With no focus the walk starts one place outside the list, so the first step lands on index 0
    // going forward or on n - 1 going back.
    if(!g->focus)
        start = dir > 0 ? -1 : n;
    else
        start = int(std::find(g->objs.begin(), g->objs.end(), g->focus) - g->objs.begin());
    int i = start;
    // At most n steps, so the walk ends even if each member is hidden. When nothing else is
    // visible the focus stays where it was.
    for(int tries = 0; tries < n; tries++) {
        i += dir;
        if(i >= n || i < 0) {
            if(!g->wrap && g->focus)
                return; // stays at the edge
            // Adding n first keeps the modulo non-negative: with n = 3, -1 becomes 2 and 3 becomes
            // 0.
            i = (i + n) % n;
        }
        if(i == start)
            return;
        if(!hidden_up(g->objs[size_t(i)])) {
            set_focus(g, g->objs[size_t(i)]);
            return;
        }
    }
}

int32_t content_extent(lv_obj_t* obj, bool vertical, bool far) {
    // LV_COORD_MIN is also the answer when no child counts, so callers must test for it before
    // doing arithmetic on the result.
    int32_t res = LV_COORD_MIN;
    for(lv_obj_t* c : data(obj)->children) {
        // Hidden and floating children do not extend the scrollable content.
        if(lv_obj_has_flag_any(c, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)))
            continue;
        int32_t v;
        if(vertical)
            v = far ? c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0)
                    : -(c->coords.y1 - lv_obj_get_style_margin_top(c, 0));
        else
            v = far ? c->coords.x2 + lv_obj_get_style_margin_right(c, 0)
                    : -(c->coords.x1 - lv_obj_get_style_margin_left(c, 0));
        res = std::max(res, v);
    }
    return res;
}

// Coordinates are absolute, so scrolling has to shift the whole subtree by the same amount. obj
// itself stays in place.
void move_descendants(lv_obj_t* obj, int32_t dx, int32_t dy) {
    for(lv_obj_t* c : data(obj)->children) {
        c->coords.x1 += dx;
        c->coords.x2 += dx;
        c->coords.y1 += dy;
        c->coords.y2 += dy;
        move_descendants(c, dx, dy);
    }
}

// The one place that changes the scroll offset. The offset runs against the movement of the
// content: at scroll_y 30, a dy of -10 moves the children up by 10 and gives scroll_y 40. Offset
// and child coordinates must change together, or the next scroll distance is computed from a wrong
// position.
void scroll_by_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
    if(dx == 0 && dy == 0)
        return;
    data(obj)->scroll_x -= dx;
    data(obj)->scroll_y -= dy;
    move_descendants(obj, dx, dy);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_invalidate(obj);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
}

// The animated value v is the negated offset, and adding the current offset turns it into the
// distance still to move. At scroll_x 30, v = -50 gives dx = -20 and so scroll_x 50.
// lv_obj_is_scrolling and lv_anim_delete also use this function's address to recognise a
// horizontal scroll animation.
void scroll_x_anim(void* obj, int32_t v) {
    auto* o = static_cast<lv_obj_t*>(obj);
    scroll_by_raw(o, v + data(o)->scroll_x, 0);
}
void scroll_y_anim(void* obj, int32_t v) {
    auto* o = static_cast<lv_obj_t*>(obj);
    scroll_by_raw(o, 0, v + data(o)->scroll_y);
}
// Registered as the deleted callback, so SCROLL_END is sent for a scroll that was cut short as
// well as for one that finished. The object may be gone by then, hence the validity check.
void scroll_end_cb(lv_anim_t* a) {
    auto* o = static_cast<lv_obj_t*>(a->var);
    if(lv_obj_is_valid(o))
        lv_obj_send_event(o, LV_EVENT_SCROLL_END, nullptr);
}

constexpr uint32_t kScrollAnimTimeMin = 200, kScrollAnimTimeMax = 400;

// Time in milliseconds at a speed of half the display width per second, for vertical scrolls too.
// On a 480 pixel wide display the speed is 240, so 60 pixels take 250 ms, while 10 pixels (41 ms)
// are raised to 200 and 300 pixels (1250 ms) are cut to 400. The lower bound of 1 on the speed
// prevents a division by zero.
uint32_t scroll_anim_time(lv_obj_t* obj, int32_t d) {
    lv_display_t* disp = lv_obj_get_display(obj);
    uint32_t speed = uint32_t(std::max(1, lv_display_get_horizontal_resolution(disp) / 2));
    uint32_t t = uint32_t(LV_ABS(d)) * 1000 / speed;
    return std::clamp(t, kScrollAnimTimeMin, kScrollAnimTimeMax);
}

} // namespace

namespace lvh {
void group_remove(lv_obj_t* obj) {
    lv_group_remove_obj(obj);
}
} // namespace lvh

extern "C" {

lv_group_t* lv_group_create(void) {
    return new lv_group_t();
}
void lv_group_delete(lv_group_t* g) {
    if(!g)
        return;
    // The objects outlive the group, so their back-pointers are cleared before the memory goes. A
    // later lv_group_remove_obj on one of them then finds no group and returns.
    for(lv_obj_t* o : g->objs)
        data(o)->group = nullptr;
    if(g_default_group == g)
        g_default_group = nullptr;
    delete g;
}
lv_group_t* lv_group_get_default(void) {
    return g_default_group;
}

// An object is in at most one group: it leaves its old one before joining, and adding it again to
// the same group keeps its place. The back-pointer is set before focus_step runs, so focus
// handlers already see the membership. A first object that is hidden, or a frozen group, leaves
// the group without focus.
void lv_group_add_obj(lv_group_t* g, lv_obj_t* obj) {
    if(!g || !obj)
        return;
    if(data(obj)->group == g)
        return;
    if(data(obj)->group)
        lv_group_remove_obj(obj);
    data(obj)->group = g;
    g->objs.push_back(obj);
    // The first object of a group takes the focus.
    if(g->objs.size() == 1)
        focus_step(g, +1);
}

// Hands the focus on before taking obj out of the list, because focus_step finds its starting
// point from obj's position.
void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = data(obj)->group;
    if(!g)
        return;
    if(g->focus == obj) {
        if(g->objs.size() > 1) {
            // Freezing and the no-wrap setting are lifted for this one step, since the focus must
            // leave obj in either case. With A, B, C and the focus on C, wrapping lets A take over
            // even if wrap is off.
            bool frozen = g->frozen;
            g->frozen = false;
            bool wrap = g->wrap;
            g->wrap = true;
            focus_step(g, +1);
            g->wrap = wrap;
            g->frozen = frozen;
        }
        // Still focused means obj was the sole member or the others are hidden. The focus is then
        // dropped without a DEFOCUSED event.
        if(g->focus == obj) {
            lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
            g->focus = nullptr;
        }
    }
    g->objs.erase(std::remove(g->objs.begin(), g->objs.end(), obj), g->objs.end());
    data(obj)->group = nullptr;
}

// Unlike focus_step this does not look at the hidden flag, so a hidden object can be focused
// directly. A frozen group ignores the call.
void lv_group_focus_obj(lv_obj_t* obj) {
    if(!obj)
        return;
    lv_group_t* g = data(obj)->group;
    if(!g || g->frozen)
        return;
    set_focus(g, obj);
}
void lv_group_focus_next(lv_group_t* g) {
    focus_step(g, +1);
}
void lv_group_focus_prev(lv_group_t* g) {
    focus_step(g, -1);
}
void lv_group_set_wrap(lv_group_t* g, bool en) {
    g->wrap = en;
}
lv_obj_t* lv_group_get_focused(const lv_group_t* g) {
    return g ? g->focus : nullptr;
}
uint32_t lv_group_get_obj_count(lv_group_t* g) {
    return g ? uint32_t(g->objs.size()) : 0;
}
// An index past the end gives null. g must not be null.
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* g, uint32_t i) {
    return i < g->objs.size() ? g->objs[i] : nullptr;
}

/* ---------------- Scrolling ---------------- */

int32_t lv_obj_get_scroll_top(lv_obj_t* obj) {
    return data(obj)->scroll_y;
}
int32_t lv_obj_get_scroll_left(lv_obj_t* obj) {
    return data(obj)->scroll_x;
}

// How far the content reaches below the visible area; negative when it ends above the lower edge.
// With y2 at 199 and 10 pixels of space below, the edge is 189, so a lowest child at 239 gives 50.
// The object's own content, such as an image larger than its box, is measured the same way and the
// larger value wins.
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    int32_t child = content_extent(obj, true, true);
    // The no-children marker must stay as it is: subtracting from it could overflow, and unchanged
    // it loses to self_h.
    if(child != LV_COORD_MIN)
        child -= obj->coords.y2 - lv_obj_get_style_space_bottom(obj, 0);
    int32_t self_h =
        lv_obj_get_self_height(obj) - lv_obj_get_content_height(obj) - data(obj)->scroll_y;
    return std::max(child, self_h);
}

int32_t lv_obj_get_scroll_right(lv_obj_t* obj) {
    int32_t child = content_extent(obj, false, true);
    if(child != LV_COORD_MIN)
        child -= obj->coords.x2 - lv_obj_get_style_space_right(obj, 0);
    int32_t self_w =
        lv_obj_get_self_width(obj) - lv_obj_get_content_width(obj) - data(obj)->scroll_x;
    return std::max(child, self_w);
}

// Looks for a running animation on obj that is driven by one of the two scroll callbacks, so an
// immediate scroll does not show up here.
bool lv_obj_is_scrolling(const lv_obj_t* obj) {
    for(lv_anim_t* a : lvh::state().anims)
        if(a->var == obj && (a->exec_cb == scroll_x_anim || a->exec_cb == scroll_y_anim))
            return true;
    return false;
}

// dx and dy move the content, so negative values raise the offset. Nothing is clamped here;
// lv_obj_scroll_by_bounded does that.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0)
        return;
    if(anim_en == LV_ANIM_ON) {
        // Each axis gets its own animation and its own SCROLL_BEGIN, so a diagonal scroll reports
        // two begins. A handler result other than LV_RESULT_OK stops before that axis starts.
        for(int axis = 0; axis < 2; axis++) {
            int32_t d = axis == 0 ? dx : dy;
            if(d == 0)
                continue;
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, obj);
            lv_anim_set_deleted_cb(&a, scroll_end_cb);
            lv_anim_set_duration(&a, scroll_anim_time(obj, d));
            int32_t cur = axis == 0 ? data(obj)->scroll_x : data(obj)->scroll_y;
            lv_anim_set_values(&a, -cur, -cur + d);
            lv_anim_set_exec_cb(&a, axis == 0 ? scroll_x_anim : scroll_y_anim);
            lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
            // Handlers may change the animation (its duration for one).
            if(lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK)
                return;
            lv_anim_start(&a);
        }
        return;
    }
    // A scroll animation still running would overwrite the new position on its next step, so both
    // axes are dropped first.
    lv_anim_delete(obj, scroll_x_anim);
    lv_anim_delete(obj, scroll_y_anim);
    if(lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr) != LV_RESULT_OK)
        return;
    scroll_by_raw(obj, dx, dy);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

// Keeps the new position between 0 and -max, where max is the hidden content on both sides
// together. With scroll_y 20 and 30 left below, max is 50: a dy of -80 would reach -100, is held
// at -50 and becomes a move of -30. Content that fits gives max 0. The layout is updated first
// because the limits come from child coordinates.
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if(dx == 0 && dy == 0)
        return;
    lv_obj_update_layout(obj);
    int32_t x_cur = -data(obj)->scroll_x, x_new = x_cur + dx;
    if(x_new > 0)
        x_new = 0;
    if(x_new < 0) {
        int32_t max = std::max(0, lv_obj_get_scroll_left(obj) + lv_obj_get_scroll_right(obj));
        if(x_new < -max)
            x_new = -max;
    }
    int32_t y_cur = -data(obj)->scroll_y, y_new = y_cur + dy;
    if(y_new > 0)
        y_new = 0;
    if(y_new < 0) {
        int32_t max = std::max(0, lv_obj_get_scroll_top(obj) + lv_obj_get_scroll_bottom(obj));
        if(y_new < -max)
            y_new = -max;
    }
    lv_obj_scroll_by(obj, x_new - x_cur, y_new - y_cur, anim_en);
}

// Turns an absolute offset into a movement: from scroll_x 30 to x = 100 the content moves by -70.
// The target is not limited to the content. The old animation is removed before the offset is
// read.
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en) {
    lv_anim_delete(obj, scroll_x_anim);
    lv_obj_scroll_by(obj, data(obj)->scroll_x - x, 0, anim_en);
}
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_anim_delete(obj, scroll_y_anim);
    lv_obj_scroll_by(obj, 0, data(obj)->scroll_y - y, anim_en);
}

// Scrolls the direct parent by the smallest distance that shows obj, unless the parent snaps. The
// comparison is between absolute coordinates, so the layout has to be current.
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    lv_obj_t* parent = obj->parent;
    if(!parent)
        return;
    const lv_area_t& a = obj->coords;
    lv_dir_t dir = data(parent)->scroll_dir;
    int32_t ptop = lv_obj_get_style_space_top(parent, 0),
            pbottom = lv_obj_get_style_space_bottom(parent, 0);
    int32_t pleft = lv_obj_get_style_space_left(parent, 0),
            pright = lv_obj_get_style_space_right(parent, 0);

    int32_t y_scroll = 0;
    // Positive differences say how far obj sticks out past that edge of the parent's content area.
    // With the area at 0 to 99 and obj at 120 to 139, top_diff is -120 and bottom_diff is 40, so
    // the content moves by -40. If obj reaches or passes both edges it already fills the view and
    // nothing moves.
    int32_t top_diff = parent->coords.y1 + ptop - a.y1;
    int32_t bottom_diff = -(parent->coords.y2 - pbottom - a.y2);
    if(top_diff >= 0 && bottom_diff >= 0)
        y_scroll = 0;
    else if(top_diff > 0) {
        y_scroll = top_diff;
        // A movement larger than what is left to scroll on that side is dropped, not shortened.
        if(lv_obj_get_scroll_top(parent) - y_scroll < 0)
            y_scroll = 0;
    } else if(bottom_diff > 0) {
        y_scroll = -bottom_diff;
        if(lv_obj_get_scroll_bottom(parent) + y_scroll < 0)
            y_scroll = 0;
    }
    int32_t ph = lv_obj_get_content_height(parent);
    // y_scroll cancels out in each of these cases, so a snapping parent replaces the distance
    // found above with the one that aligns obj to the start, end or centre.
    switch(data(parent)->snap_y) {
        case LV_SCROLL_SNAP_START:
            y_scroll += parent->coords.y1 + ptop - (a.y1 + y_scroll);
            break;
        case LV_SCROLL_SNAP_END:
            y_scroll += parent->coords.y2 - pbottom - (a.y2 + y_scroll);
            break;
        case LV_SCROLL_SNAP_CENTER:
            y_scroll +=
                parent->coords.y1 + ptop + ph / 2 - (lv_area_get_height(&a) / 2 + a.y1 + y_scroll);
            break;
        default:
            break;
    }

    int32_t x_scroll = 0;
    int32_t left_diff = parent->coords.x1 + pleft - a.x1;
    int32_t right_diff = -(parent->coords.x2 - pright - a.x2);
    if(left_diff >= 0 && right_diff >= 0)
        x_scroll = 0;
    else if(left_diff > 0) {
        x_scroll = left_diff;
        if(lv_obj_get_scroll_left(parent) - x_scroll < 0)
            x_scroll = 0;
    } else if(right_diff > 0) {
        x_scroll = -right_diff;
        if(lv_obj_get_scroll_right(parent) + x_scroll < 0)
            x_scroll = 0;
    }
    int32_t pw = lv_obj_get_content_width(parent);
    switch(data(parent)->snap_x) {
        case LV_SCROLL_SNAP_START:
            x_scroll += parent->coords.x1 + pleft - (a.x1 + x_scroll);
            break;
        case LV_SCROLL_SNAP_END:
            x_scroll += parent->coords.x2 - pright - (a.x2 + x_scroll);
            break;
        case LV_SCROLL_SNAP_CENTER:
            x_scroll +=
                parent->coords.x1 + pleft + pw / 2 - (lv_area_get_width(&a) / 2 + a.x1 + x_scroll);
            break;
        default:
            break;
    }
    // An axis the parent may not scroll is cleared last, so that snapping cannot bring it back.
    if(!(dir & LV_DIR_VER))
        y_scroll = 0;
    if(!(dir & LV_DIR_HOR))
        x_scroll = 0;
    lv_obj_scroll_by(parent, x_scroll, y_scroll, anim_en);
}

// Works from the inside out: each ancestor is asked to show its child on the path to obj. The root
// has no parent and ends the loop.
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    for(lv_obj_t* c = obj; c && c->parent; c = c->parent)
        lv_obj_scroll_to_view(c, anim_en);
}

} // extern "C"
