// Layout: size resolution (pixels, percent, content), alignment, flex.
//
// The whole screen is laid out in passes, top-down; content sizes use the
// children's places and sizes from the previous pass, so passes repeat
// until nothing moves (a bounded number of times). A content-sized parent
// measures a percentage child by the child's own content, so what the
// child resolves to never feeds back into the parent.
#include "lv_internal.hpp"

#include <algorithm>

using lvh::data;
using lvh::state;

namespace {

// Set by commit when an object's coordinates change, and cleared before each round in
// update_layout_display, which repeats while it is set.
bool g_changed = false;

bool is_flex_item(const lv_obj_t* o) {
    return !lv_obj_has_flag_any(
        o, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING));
}

// Pixel values pass through unchanged. Percentages truncate: 50% of 201 is 100. Callers deal with
// LV_SIZE_CONTENT before using this for a width or height.
int32_t pct_of(int32_t v, int32_t base) {
    return LV_COORD_IS_PCT(v) ? (base * LV_COORD_GET_PCT(v)) / 100 : v;
}

// A label is measured directly because it needs the wrap width w_known. Other classes answer
// through an event that fills in p, which stays 0, 0 if no handler writes to it.
int32_t self_size(lv_obj_t* obj, bool width, int32_t w_known) {
    lv_point_t p{0, 0};
    if(lv_obj_has_class(obj, &lv_label_class)) {
        lvh::label_get_self_size(obj, &p, w_known);
    } else {
        lv_obj_send_event(obj, LV_EVENT_GET_SELF_SIZE, &p);
    }
    return width ? p.x : p.y;
}

// Declared early because measuring is recursive: content_size asks the extent functions, which
// call measured_size, which may need the content size of a child.
int32_t content_width(lv_obj_t* obj, int32_t w_known);
int32_t content_height(lv_obj_t* obj, int32_t w_known);

// A child's size as its parent measures it for its own content size: a
// percentage (or a share the parent's flex layout gave) would depend on
// the parent, so the child counts with its own content instead, and the
// size resolved against the parent never feeds back into it.
int32_t measured_size(lv_obj_t* c, bool width) {
    int32_t s = width ? lv_obj_get_style_width(c, 0) : lv_obj_get_style_height(c, 0);
    bool layout_set = width ? data(c)->layout_w_set : data(c)->layout_h_set;
    // Only sizes that depend on the parent are replaced by the child's content: percentages, and
    // content sizes overridden by a flex share.
    if(LV_COORD_IS_PCT(s) || (layout_set && s == LV_SIZE_CONTENT)) {
        int32_t v;
        if(width) {
            int32_t maxw = lv_obj_get_style_max_width(c, 0);
            int32_t avail = LV_COORD_MAX;
            // A pixel maximum limits where text wraps, less the child's own side spaces. A
            // percentage maximum is ignored here, as it too would depend on the parent.
            if(maxw != LV_COORD_MAX && !LV_COORD_IS_PCT(maxw))
                avail =
                    maxw - lv_obj_get_style_space_left(c, 0) - lv_obj_get_style_space_right(c, 0);
            v = content_width(c, avail);
        } else {
            // Uses the child's width from its last placement, so the height may need a further
            // pass to settle after that width changes.
            v = content_height(c, lv_obj_get_content_width(c));
        }
        int32_t minv = width ? lv_obj_get_style_min_width(c, 0) : lv_obj_get_style_min_height(c, 0);
        int32_t maxv = width ? lv_obj_get_style_max_width(c, 0) : lv_obj_get_style_max_height(c, 0);
        // The minimum is applied after the maximum and therefore wins if they conflict. Percentage
        // limits are skipped for the same reason as above.
        if(!LV_COORD_IS_PCT(maxv) && v > maxv)
            v = maxv;
        if(!LV_COORD_IS_PCT(minv) && v < minv)
            v = minv;
        return std::max<int32_t>(v, 0);
    }
    // A growing child with a fixed style size counts with that size, not its share: a 50 px item
    // stretched to 200 px still counts as 50.
    if(layout_set)
        return s;
    // Everything else uses the size stored by the previous placement, with its limits already
    // applied.
    return width ? lv_obj_get_width(c) : lv_obj_get_height(c);
}

// The extent of the children that the parent places itself (no layout, or
// ignored by it), from the parent's content origin, plus its far space.
int32_t plain_children_extent(lv_obj_t* obj, bool width) {
    int32_t near = width ? lv_obj_get_style_space_left(obj, 0) : lv_obj_get_style_space_top(obj, 0);
    // LV_COORD_MIN stands for "no child counted"; content_size checks for it before adding the far
    // space.
    int32_t res = LV_COORD_MIN;
    for(lv_obj_t* c : data(obj)->children) {
        if(lv_obj_has_flag_any(c, lv_obj_flag_t(LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)))
            continue;
        // Children placed by a layout are left to flex_items_extent, so they are not counted
        // twice.
        if(lv_obj_is_layout_positioned(c))
            continue;
        int32_t size = measured_size(c, width);
        lv_align_t a = lv_obj_get_style_align(c, 0);
        // These alignments fix the child to the near edge, so its position does not move when the
        // parent grows and can be used for the measurement.
        bool near_aligned = width ? (a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT ||
                                     a == LV_ALIGN_BOTTOM_LEFT || a == LV_ALIGN_LEFT_MID)
                                  : (a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT ||
                                     a == LV_ALIGN_TOP_MID || a == LV_ALIGN_TOP_RIGHT);
        if(near_aligned) {
            // The start is taken from the parent's outer edge, so it already includes the near
            // space. Scrolling is undone so that it does not alter the size. With the parent at
            // 100, space 10, scroll 20 and style x 5, the child sits at 95 and start is 95 - 100 +
            // 20 = 15.
            int32_t start = width ? c->coords.x1 - lv_obj_get_style_translate_x(c, 0) -
                                        obj->coords.x1 + data(obj)->scroll_x
                                  : c->coords.y1 - lv_obj_get_style_translate_y(c, 0) -
                                        obj->coords.y1 + data(obj)->scroll_y;
            res = std::max(res, start + size);
        } else if((width ? lv_obj_get_style_x(c, 0) : lv_obj_get_style_y(c, 0)) == 0) {
            // Centred and far-aligned children move with the parent's size, so their position is
            // no use here. They count by size alone, and only when they have no offset on this
            // axis.
            res = std::max(res, size + near);
        }
    }
    return res;
}

// The flex items' extent: their measured sizes along the main axis with
// the gaps, the largest across it, from the content origin.
int32_t flex_items_extent(lv_obj_t* obj, bool width) {
    auto flow = lv_obj_get_style_flex_flow(obj, 0);
    bool row = !(flow & LV_FLEX_COLUMN);
    // True for the width of a row and the height of a column: there sizes add up, while on the
    // other axis the largest one counts.
    bool main_axis = row == width;
    int32_t near = width ? lv_obj_get_style_space_left(obj, 0) : lv_obj_get_style_space_top(obj, 0);
    int32_t gap = row ? lv_obj_get_style_pad_column(obj, 0) : lv_obj_get_style_pad_row(obj, 0);
    int32_t total = 0, n = 0, largest = LV_COORD_MIN;
    for(lv_obj_t* c : data(obj)->children) {
        if(!is_flex_item(c))
            continue;
        int32_t m = width
                        ? lv_obj_get_style_margin_left(c, 0) + lv_obj_get_style_margin_right(c, 0)
                        : lv_obj_get_style_margin_top(c, 0) + lv_obj_get_style_margin_bottom(c, 0);
        int32_t size = measured_size(c, width) + m;
        total += size;
        largest = std::max(largest, size);
        n++;
    }
    // Without items there is no extent, and the gap count n - 1 would be negative.
    if(n == 0)
        return LV_COORD_MIN;
    // With near space 10, a gap of 5 and items of 40 and 60, the result is 115 along the main axis
    // and 70 across it.
    return near + (main_axis ? total + gap * (n - 1) : largest);
}

// The larger of the object's own content and its children's extent wins. The extents include only
// the near space, so the far space is added here, while self gets both at once.
int32_t content_size(lv_obj_t* obj, bool width, int32_t w_known) {
    int32_t sn = width ? lv_obj_get_style_space_left(obj, 0) : lv_obj_get_style_space_top(obj, 0);
    int32_t sf =
        width ? lv_obj_get_style_space_right(obj, 0) : lv_obj_get_style_space_bottom(obj, 0);
    int32_t self = self_size(obj, width, w_known) + sn + sf;
    int32_t res = plain_children_extent(obj, width);
    if(lv_obj_get_style_layout(obj, 0) == LV_LAYOUT_FLEX)
        res = std::max(res, flex_items_extent(obj, width));
    if(res != LV_COORD_MIN)
        res += sf;
    return std::max(res, self);
}

int32_t content_width(lv_obj_t* obj, int32_t w_known) {
    return content_size(obj, true, w_known);
}

// w_known is the width at which text wraps, so the width has to be settled before the height is
// asked for.
int32_t content_height(lv_obj_t* obj, int32_t w_known) {
    return content_size(obj, false, w_known);
}

// The maximum is applied first, so a larger minimum wins: 50 with minimum 80 and maximum 60 gives
// 80. Percentage limits refer to base, the parent's content size on that axis.
int32_t clamp_size(int32_t v, int32_t minv, int32_t maxv, int32_t base) {
    minv = pct_of(minv, base);
    maxv = pct_of(maxv, base);
    if(v > maxv)
        v = maxv;
    if(v < minv)
        v = minv;
    return v;
}

struct Size {
    int32_t w, h;
};

// Needs a parent whose coordinates are already stored for this pass, so screens are not sized
// here. The width comes first because a content height depends on it. On each axis a flex share
// beats the style size, and both are then held to the limits.
Size compute_size(lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    int32_t pw = lv_obj_get_content_width(parent), ph = lv_obj_get_content_height(parent);
    auto* d = data(obj);
    int32_t w;
    int32_t ws = lv_obj_get_style_width(obj, 0);
    int32_t maxw = lv_obj_get_style_max_width(obj, 0);
    if(d->layout_w_set)
        w = d->layout_w;
    else if(ws == LV_SIZE_CONTENT) {
        // Text of a content-sized object wraps at its maximum width.
        int32_t avail = LV_COORD_MAX;
        // The maximum covers the whole object, while text only gets its inside: 50% of a 200 px
        // parent with 10 px on each side wraps at 80.
        if(maxw != LV_COORD_MAX)
            avail = pct_of(maxw, pw) - lv_obj_get_style_space_left(obj, 0) -
                    lv_obj_get_style_space_right(obj, 0);
        w = content_width(obj, avail);
    } else
        w = pct_of(ws, pw);
    w = clamp_size(w, lv_obj_get_style_min_width(obj, 0), lv_obj_get_style_max_width(obj, 0), pw);
    int32_t h;
    int32_t hs = lv_obj_get_style_height(obj, 0);
    if(d->layout_h_set)
        h = d->layout_h;
    else if(hs == LV_SIZE_CONTENT) {
        int32_t cw = w - lv_obj_get_style_space_left(obj, 0) - lv_obj_get_style_space_right(obj, 0);
        // If nothing limited the width, the text was measured with unlimited room, and the height
        // must be measured the same way. Otherwise the text wraps at the width just found.
        bool free_w = ws == LV_SIZE_CONTENT && !d->layout_w_set && maxw == LV_COORD_MAX;
        h = content_height(obj, free_w ? LV_COORD_MAX : cw);
    } else
        h = pct_of(hs, ph);
    h = clamp_size(h, lv_obj_get_style_min_height(obj, 0), lv_obj_get_style_max_height(obj, 0), ph);
    // Limits do not rule out negative results, for example from a negative percentage.
    if(w < 0)
        w = 0;
    if(h < 0)
        h = 0;
    return Size{w, h};
}

// Stores the new area and reports it. Doing nothing for an equal area is what lets the passes come
// to an end.
void commit(lv_obj_t* obj, int32_t x1, int32_t y1, Size s) {
    lv_area_t old = obj->coords;
    // Areas include their last pixel, hence the - 1; a width of 0 gives x2 = x1 - 1.
    lv_area_t n{x1, y1, x1 + s.w - 1, y1 + s.h - 1};
    if(old.x1 == n.x1 && old.y1 == n.y1 && old.x2 == n.x2 && old.y2 == n.y2)
        return;
    obj->coords = n;
    g_changed = true;
    // Mere moves do not notify. The coordinates are already stored, so the label hook and the
    // handlers read the new size. The event's parameter is a local holding the old area, valid
    // only during the call.
    if(lv_area_get_width(&old) != s.w || lv_area_get_height(&old) != s.h) {
        if(lv_obj_has_class(obj, &lv_label_class))
            lvh::label_size_changed(obj);
        lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
    }
}

// Starts from the style offsets, adds the shift for the alignment and then the parent's origin.
// Percentages in x and y refer to the parent's content, those in translate to the object's own
// size.
void place_plain(lv_obj_t* obj) {
    lv_obj_t* parent = obj->parent;
    Size s = compute_size(obj);
    int32_t pw = lv_obj_get_content_width(parent), ph = lv_obj_get_content_height(parent);
    int32_t x = pct_of(lv_obj_get_style_x(obj, 0), pw);
    int32_t y = pct_of(lv_obj_get_style_y(obj, 0), ph);
    int32_t tx = pct_of(lv_obj_get_style_translate_x(obj, 0), s.w);
    int32_t ty = pct_of(lv_obj_get_style_translate_y(obj, 0), s.h);
    switch(lv_obj_get_style_align(obj, 0)) {
        case LV_ALIGN_TOP_MID:
            // The halves are rounded separately: 51 px centred in 100 px starts at 50 - 25 = 25,
            // where halving the difference would give 24.
            x += pw / 2 - s.w / 2;
            break;
        case LV_ALIGN_TOP_RIGHT:
            // The style offset still applies from the aligned spot: x = -10 with a 50 px object in
            // 200 px gives 140, which leaves 10 px at the right.
            x += pw - s.w;
            break;
        case LV_ALIGN_LEFT_MID:
            y += ph / 2 - s.h / 2;
            break;
        case LV_ALIGN_BOTTOM_LEFT:
            y += ph - s.h;
            break;
        case LV_ALIGN_BOTTOM_MID:
            x += pw / 2 - s.w / 2;
            y += ph - s.h;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x += pw - s.w;
            y += ph - s.h;
            break;
        case LV_ALIGN_RIGHT_MID:
            x += pw - s.w;
            y += ph / 2 - s.h / 2;
            break;
        case LV_ALIGN_CENTER:
            x += pw / 2 - s.w / 2;
            y += ph / 2 - s.h / 2;
            break;
        // Outside alignments relative to the parent's content box.
        case LV_ALIGN_OUT_TOP_LEFT:
            y -= s.h;
            break;
        case LV_ALIGN_OUT_TOP_MID:
            x += pw / 2 - s.w / 2;
            y -= s.h;
            break;
        case LV_ALIGN_OUT_TOP_RIGHT:
            x += pw - s.w;
            y -= s.h;
            break;
        case LV_ALIGN_OUT_BOTTOM_LEFT:
            y += ph;
            break;
        case LV_ALIGN_OUT_BOTTOM_MID:
            x += pw / 2 - s.w / 2;
            y += ph;
            break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT:
            x += pw - s.w;
            y += ph;
            break;
        case LV_ALIGN_OUT_LEFT_TOP:
            x -= s.w;
            break;
        case LV_ALIGN_OUT_LEFT_MID:
            x -= s.w;
            y += ph / 2 - s.h / 2;
            break;
        case LV_ALIGN_OUT_LEFT_BOTTOM:
            x -= s.w;
            y += ph - s.h;
            break;
        case LV_ALIGN_OUT_RIGHT_TOP:
            x += pw;
            break;
        case LV_ALIGN_OUT_RIGHT_MID:
            x += pw;
            y += ph / 2 - s.h / 2;
            break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM:
            x += pw;
            y += ph - s.h;
            break;
        // Default and top-left alignment need no shift, as the offsets already count from the
        // top-left corner.
        default:
            break;
    }
    // The origin is the corner of the parent's content box, shifted against the scroll position so
    // that children move as the parent scrolls.
    int32_t ax =
        parent->coords.x1 + lv_obj_get_style_space_left(parent, 0) - data(parent)->scroll_x;
    int32_t ay = parent->coords.y1 + lv_obj_get_style_space_top(parent, 0) - data(parent)->scroll_y;
    // A floating object hangs from the parent's outer corner, so it stays put while the content
    // scrolls.
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
        ax = parent->coords.x1;
        ay = parent->coords.y1;
    }
    commit(obj, ax + x + tx, ay + y + ty, s);
}

// Turns free space into an offset for the first item and an addition to each gap.
void place_content(lv_flex_align_t place, int32_t free, int32_t n, int32_t* start, int32_t* extra) {
    *start = 0;
    *extra = 0;
    if(n <= 0)
        return;
    // Relies on the spacing modes coming last in the enum. Overflow cannot be spread as gaps, so
    // those modes fall back to the start. End and centre keep the negative value and let items
    // stick out at the start, or on both sides.
    if(free < 0 && place >= LV_FLEX_ALIGN_SPACE_EVENLY)
        place = LV_FLEX_ALIGN_START;
    // With 60 px free and 3 items, evenly gives start 15 and extra 15, around gives 10 and 20, and
    // between gives 0 and 30. Remainders of the divisions stay unused at the end.
    switch(place) {
        case LV_FLEX_ALIGN_END:
            *start = free;
            break;
        case LV_FLEX_ALIGN_CENTER:
            *start = free / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            *extra = free / (n + 1);
            *start = *extra;
            break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            *extra = free / n;
            *start = *extra / 2;
            break;
        // A single item has no gap to widen, and n - 1 would divide by zero.
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            *extra = n > 1 ? free / (n - 1) : 0;
            break;
        default:
            break;
    }
}

// Lays all items out on one track: measure them, share out the free space, measure the growing
// ones again, then place them. The container's own coordinates must already be final for this
// pass.
void flex_apply(lv_obj_t* cont) {
    auto flow = lv_obj_get_style_flex_flow(cont, 0);
    bool row = !(flow & LV_FLEX_COLUMN);
    bool rev = flow & LV_FLEX_REVERSE;
    std::vector<lv_obj_t*> items;
    for(lv_obj_t* c : data(cont)->children)
        if(is_flex_item(c))
            items.push_back(c);
    // Reversing changes only the order of the items; positions still run from the start of the
    // main axis.
    if(rev)
        std::reverse(items.begin(), items.end());
    int32_t n = int32_t(items.size());
    int32_t gap = row ? lv_obj_get_style_pad_column(cont, 0) : lv_obj_get_style_pad_row(cont, 0);
    int32_t max_main = row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont);
    int32_t max_cross = row ? lv_obj_get_content_height(cont) : lv_obj_get_content_width(cont);

    // These four helpers name margins by main and cross axis, so the code below serves rows and
    // columns alike.
    auto m_before = [&](lv_obj_t* o) {
        return row ? lv_obj_get_style_margin_left(o, 0) : lv_obj_get_style_margin_top(o, 0);
    };
    auto m_after = [&](lv_obj_t* o) {
        return row ? lv_obj_get_style_margin_right(o, 0) : lv_obj_get_style_margin_bottom(o, 0);
    };
    auto c_before = [&](lv_obj_t* o) {
        return row ? lv_obj_get_style_margin_top(o, 0) : lv_obj_get_style_margin_left(o, 0);
    };
    auto c_after = [&](lv_obj_t* o) {
        return row ? lv_obj_get_style_margin_bottom(o, 0) : lv_obj_get_style_margin_right(o, 0);
    };

    std::vector<Size> sizes(size_t(n), Size{0, 0});
    int32_t total_grow = 0, fixed = 0;
    for(int32_t i = 0; i < n; i++) {
        lv_obj_t* o = items[size_t(i)];
        // Shares from the previous pass must be cleared first, or compute_size would return them
        // instead of the style size.
        data(o)->layout_w_set = data(o)->layout_h_set = false;
        int32_t g = lv_obj_get_style_flex_grow(o, 0);
        sizes[size_t(i)] = compute_size(o);
        fixed += m_before(o) + m_after(o);
        // A growing item adds only its margins to the fixed part; its styled size does not reserve
        // space.
        if(g > 0)
            total_grow += g;
        else
            fixed += row ? sizes[size_t(i)].w : sizes[size_t(i)].h;
    }
    if(n > 1)
        fixed += gap * (n - 1);
    if(total_grow > 0) {
        // If the fixed part already overflows, growing items get a share of 0, which their minimum
        // size can still raise.
        int32_t free = std::max(0, max_main - fixed);
        int32_t used = 0, grow_seen = 0;
        for(int32_t i = 0; i < n; i++) {
            lv_obj_t* o = items[size_t(i)];
            int32_t g = lv_obj_get_style_flex_grow(o, 0);
            if(g <= 0)
                continue;
            grow_seen += g;
            // Cumulative rounding: the shares always add up to the free space.
            int32_t upto = int32_t((int64_t(free) * grow_seen) / total_grow);
            // Three equal shares of 100 px reach 33, 66 and 100, so the items get 33, 33 and 34.
            // The 64-bit product keeps large sizes from overflowing.
            int32_t sz = upto - used;
            used = upto;
            if(row) {
                data(o)->layout_w_set = true;
                data(o)->layout_w = sz;
            } else {
                data(o)->layout_h_set = true;
                data(o)->layout_h = sz;
            }
            // Measured again because a new width can wrap text differently and so change the
            // height. Limits may still alter the share, and the difference is not passed on to the
            // other items.
            sizes[size_t(i)] = compute_size(o);
        }
    }
    int32_t track_main = 0, track_cross = 0;
    for(int32_t i = 0; i < n; i++) {
        lv_obj_t* o = items[size_t(i)];
        Size s = sizes[size_t(i)];
        // Added up from the final sizes, since limits may have moved them away from their shares.
        track_main += (row ? s.w : s.h) + m_before(o) + m_after(o);
        track_cross = std::max(track_cross, (row ? s.h : s.w) + c_before(o) + c_after(o));
    }
    if(n > 1)
        track_main += gap * (n - 1);

    int32_t main_pos, extra, cross_start, dummy;
    place_content(lv_obj_get_style_flex_main_place(cont, 0), max_main - track_main, n, &main_pos,
                  &extra);
    // The track is placed as a single item across the container, so only its start matters and the
    // extra gap is ignored.
    place_content(lv_obj_get_style_flex_track_place(cont, 0), max_cross - track_cross, 1,
                  &cross_start, &dummy);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(cont, 0);

    int32_t ox = cont->coords.x1 + lv_obj_get_style_space_left(cont, 0) - data(cont)->scroll_x;
    int32_t oy = cont->coords.y1 + lv_obj_get_style_space_top(cont, 0) - data(cont)->scroll_y;
    for(int32_t i = 0; i < n; i++) {
        lv_obj_t* o = items[size_t(i)];
        Size s = sizes[size_t(i)];
        int32_t item_cross = (row ? s.h : s.w) + c_before(o) + c_after(o);
        int32_t cross_pos = 0;
        // The track size is rounded up to an even number first: an item of 20 in a track of 25 is
        // placed at (26 - 20) / 2 = 3, not 2.
        if(cross_place == LV_FLEX_ALIGN_CENTER)
            cross_pos = (((track_cross + 1) & ~1) - item_cross) / 2;
        else if(cross_place == LV_FLEX_ALIGN_END)
            cross_pos = track_cross - item_cross;
        int32_t mpos = main_pos + m_before(o);
        int32_t cpos = cross_start + cross_pos + c_before(o);
        int32_t x = row ? ox + mpos : ox + cpos;
        int32_t y = row ? oy + cpos : oy + mpos;
        // Translation moves only this item; main_pos ignores it, so the following items stay where
        // they are.
        x += pct_of(lv_obj_get_style_translate_x(o, 0), s.w);
        y += pct_of(lv_obj_get_style_translate_y(o, 0), s.h);
        data(o)->layout_placed = true;
        commit(o, x, y, s);
        main_pos += (row ? s.w : s.h) + m_before(o) + m_after(o) + gap + extra;
    }
}

// Places an object before its children, since they read its coordinates. Flex items are placed by
// their container, so for them this only continues downwards.
void pass(lv_obj_t* obj) {
    obj->layout_inv = 0;
    if(obj->parent && !lv_obj_is_layout_positioned(obj)) {
        // Clears any share left over from an earlier time as a flex item, which compute_size would
        // otherwise still prefer.
        data(obj)->layout_w_set = data(obj)->layout_h_set = false;
        data(obj)->layout_placed = false;
        place_plain(obj);
    }
    if(lv_obj_get_style_layout(obj, 0) == LV_LAYOUT_FLEX)
        flex_apply(obj);
    // Event handlers may add, delete or move children during the pass, so it walks a copy.
    // Validity is tested before c->parent is read, because the object may be gone by then.
    std::vector<lv_obj_t*> children = data(obj)->children;
    for(lv_obj_t* c : children)
        if(lv_obj_is_valid(c) && c->parent == obj)
            pass(c);
}

} // namespace

namespace lvh {

// A screen takes the full display resolution at 0, 0, whatever size its style gives.
void layout_screen(lv_obj_t* scr) {
    if(lv_display_t* d = data(scr)->disp) {
        Size s{d->d.hor_res, d->d.ver_res};
        commit(scr, 0, 0, s);
    }
    pass(scr);
}

void update_layout_display(lv_display_t* disp) {
    if(!disp || !disp->d.layout_dirty)
        return;
    // One flag serves all displays: a request for another display during a layout also returns at
    // once and leaves that display marked dirty.
    static bool running = false;
    if(running)
        return; // asked from a handler during layout: the loop picks it up
    running = true;
    // The limit stops handlers that change something on each pass from looping forever.
    for(int i = 0; i < 16; i++) {
        // Cleared before the pass, so that a mark set by a handler during it survives and causes
        // another round.
        disp->d.layout_dirty = false;
        g_changed = false;
        std::vector<lv_obj_t*> screens = disp->d.screens;
        for(lv_obj_t* scr : screens)
            if(lv_obj_is_valid(scr))
                layout_screen(scr);
        // Any movement calls for one more round, because content sizes were measured from the
        // earlier places. The loop ends after a round with no movement and no new mark.
        if(!g_changed && !disp->d.layout_dirty)
            break;
        if(g_changed)
            display_mark_invalid(disp);
    }
    // After the last allowed round, leftover changes wait until something marks the layout again.
    disp->d.layout_dirty = false;
    running = false;
}

} // namespace lvh

extern "C" {

// Has an effect only if the layout is marked dirty, so callers that change something must mark it
// first.
void lv_obj_update_layout(const lv_obj_t* obj) {
    lvh::update_layout_display(lvh::obj_display(obj));
}

int32_t lv_obj_get_self_width(const lv_obj_t* obj) {
    return self_size(const_cast<lv_obj_t*>(obj), true, lv_obj_get_content_width(obj));
}
// Passes the width, not the height, because the height of wrapped text follows from its width.
int32_t lv_obj_get_self_height(const lv_obj_t* obj) {
    return self_size(const_cast<lv_obj_t*>(obj), false, lv_obj_get_content_width(obj));
}
// Only marks the layout; the new size appears when the layout next runs. The result is true even
// if the size turns out the same.
bool lv_obj_refresh_self_size(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    return true;
}

} // extern "C"
