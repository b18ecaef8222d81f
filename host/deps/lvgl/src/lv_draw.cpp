// Software renderer: rectangles (radius, border, gradient), text, opacity,
// blend modes over whole subtrees, clipping, and the frame conversion.
//
// Every target is straight-alpha RGBA (or opaque RGB for a display frame).
// Blending: out = mix(blend(src, dst), dst, opa), each channel rounded to
// nearest; multiply is src * dst / 255, additive and subtractive saturate,
// difference is |src - dst|. No anti-aliasing: a pixel belongs to a rounded
// corner when its centre lies within the corner circle. On L8 displays every
// colour is turned into its grey level (lv_color_luminance) before blending.
#include "lv_internal.hpp"

#include <algorithm>
#include <cstring>

using lvh::data;

namespace {

// Weights a by m and b by 255 - m, so m = 255 gives exactly a and m = 0 exactly b. Adding 127
// before the division rounds to nearest: a = 255, b = 0, m = 128 gives 32767 / 255 = 128.
inline uint8_t mix8(uint32_t a, uint32_t b, uint32_t m) {
    return uint8_t((a * m + b * (255 - m) + 127) / 255);
}
// Multiplies two 0..255 shares with 255 acting as one, so a full opacity leaves the other factor
// unchanged. 128 times 128 gives 64, and very small products round down to 0, which callers then
// treat as nothing to draw.
inline uint32_t opa_mul(uint32_t a, uint32_t b) {
    return (a * b + 127) / 255;
}

// s is the new colour and d what is already there. The order matters for the subtractive mode,
// which takes the source away from the destination. Normal, and any mode without a case here,
// returns the source.
uint8_t blend_ch(uint8_t s, uint8_t d, lv_blend_mode_t mode) {
    switch(mode) {
        case LV_BLEND_MODE_ADDITIVE:
            return uint8_t(std::min(255, int(s) + int(d)));
        case LV_BLEND_MODE_SUBTRACTIVE:
            return uint8_t(std::max(0, int(d) - int(s)));
        case LV_BLEND_MODE_MULTIPLY:
            return uint8_t((uint32_t(s) * d + 127) / 255);
        case LV_BLEND_MODE_DIFFERENCE:
            return uint8_t(s > d ? s - d : d - s);
        default:
            return s;
    }
}

using lvh::to_target;

// Rounded rectangle membership, exact on doubled coordinates.
bool in_rrect(int32_t px, int32_t py, const lv_area_t& a, int32_t r) {
    // Bounds are inclusive on both ends, so a pixel at x2 or y2 still belongs to the rectangle.
    if(px < a.x1 || px > a.x2 || py < a.y1 || py > a.y2)
        return false;
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    // The radius is capped at half the shorter side, so an oversized one gives round ends instead
    // of overlapping corner circles.
    r = std::min(r, std::min(w, h) / 2);
    if(r <= 0)
        return true;
    int32_t x = px - a.x1, y = py - a.y1;
    int64_t dx2 = 0, dy2 = 0;
    // Offsets are twice the distance from pixel centre to circle centre, which keeps half pixels
    // whole. With w = 10 and r = 4, x = 0 gives 8 - 1 = 7 and x = 9 gives 19 - 12 = 7, so both
    // sides match. A pixel outside the corner columns or rows needs no circle test.
    if(x < r)
        dx2 = 2 * r - (2 * x + 1);
    else if(x >= w - r)
        dx2 = (2 * x + 1) - 2 * (w - r);
    else
        return true;
    if(y < r)
        dy2 = 2 * r - (2 * y + 1);
    else if(y >= h - r)
        dy2 = (2 * y + 1) - 2 * (h - r);
    else
        return true;
    // Both distances are doubled, so the squared radius is taken four times. With r = 4 the limit
    // is 64: pixel (0, 0) gives 49 + 49 = 98 and is outside, pixel (1, 1) gives 25 + 25 = 50 and
    // is inside.
    return dx2 * dx2 + dy2 * dy2 <= int64_t(4) * r * r;
}

// Builds a fully transparent RGBA buffer that covers the area. x0 and y0 keep its place on the
// display, so drawing code goes on using display coordinates. An inverted area gives a buffer of
// size zero, which later loops simply pass over.
lvh::Layer make_layer(const lv_area_t& a, bool grey) {
    lvh::Layer l;
    l.x0 = a.x1;
    l.y0 = a.y1;
    l.w = std::max(0, lv_area_get_width(&a));
    l.h = std::max(0, lv_area_get_height(&a));
    l.alpha = true;
    l.grey = grey;
    l.px.assign(size_t(l.w) * size_t(l.h) * 4, 0);
    l.clip = a;
    return l;
}

// Blends a finished layer onto its target, scaling each pixel's own alpha by opa. This is where a
// subtree's blend mode meets the real background. With a mask, pixels outside that rounded
// rectangle are dropped.
void composite(lvh::Layer* dst, const lvh::Layer& src, lv_opa_t opa, lv_blend_mode_t mode,
               const lv_area_t* mask, int32_t mask_r) {
    for(int32_t y = 0; y < src.h; y++) {
        for(int32_t x = 0; x < src.w; x++) {
            const uint8_t* p = &src.px[(size_t(y) * size_t(src.w) + size_t(x)) * 4];
            // Alpha 0 means nothing was drawn here, so the stored colour must not take part in the
            // blend.
            if(p[3] == 0)
                continue;
            int32_t ax = src.x0 + x, ay = src.y0 + y;
            if(mask && !in_rrect(ax, ay, *mask, mask_r))
                continue;
            // Layer pixels are stored red, green, blue, alpha, while lv_color_t lists blue first,
            // hence the reversed indices.
            lvh::blend_pixel(dst, ax, ay, lv_color_t{p[2], p[1], p[0]},
                             lv_opa_t(opa_mul(p[3], opa)), mode);
        }
    }
}

// Gradient share at position i of n: 0 up to the main stop, 255 from the
// gradient stop on, linear in between (stops on the 0..255 scale).
uint8_t grad_mix(int32_t i, int32_t n, int32_t main_stop, int32_t grad_stop) {
    // A single pixel has no span to grade over, and n - 1 would be a zero divisor below.
    if(n <= 1)
        return 0;
    // Maps the first pixel to 0 and the last to 255. For n = 11, i = 5 gives 1275 / 10 = 127, and
    // with stops 0 and 255 the result is 127 as well.
    int32_t frac = i * 255 / (n - 1);
    if(frac <= main_stop)
        return 0;
    if(frac >= grad_stop)
        return 255;
    // Reached only when frac lies strictly between the stops, so the divisor is positive.
    return uint8_t((frac - main_stop) * 255 / (grad_stop - main_stop));
}

// Gradient stops for fill_rect, which takes them from here and not as parameters. draw_obj_main
// sets them just before its background fill and puts back 0 and 255 afterwards, so that other
// fills grade over the full length.
int32_t g_main_stop = 0, g_grad_stop = 255;

// What an opaque normal blend leaves in a pixel, whatever lay there.
inline void put_opaque(uint8_t* p, lv_color_t c) {
    p[0] = c.red;
    p[1] = c.green;
    p[2] = c.blue;
    p[3] = 255;
}

// Fills a rounded rectangle along one of two paths: opaque single-colour pixels are written
// straight into the buffer, the rest go through blend_pixel.
void fill_rect(lvh::Layer* t, const lv_area_t& a, int32_t radius, lv_color_t c, lv_color_t grad,
               lv_grad_dir_t dir, lv_opa_t opa, lv_blend_mode_t mode, const lv_area_t& clip) {
    // Only the pixels the target holds and lets through are visited.
    const lv_area_t held{t->x0, t->y0, t->x0 + t->w - 1, t->y0 + t->h - 1};
    // r is what remains of the area after the caller's clip, the layer's clip and the buffer's
    // extent. The direct writes below do no bounds checks of their own, so they depend on all
    // three cuts.
    lv_area_t r;
    if(!lv_area_intersect(&r, &a, &clip) || !lv_area_intersect(&r, &r, &t->clip) ||
       !lv_area_intersect(&r, &r, &held))
        return;
    // Size comes from the full area, not the clipped part, so corners and gradient keep their
    // place when only a piece is visible.
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    const int32_t rr = std::min(radius, std::min(w, h) / 2);
    // An opaque plain fill leaves its own colour, whatever lies beneath:
    // the blend's result, written straight.
    const bool plain = opa == LV_OPA_COVER && mode == LV_BLEND_MODE_NORMAL &&
                       dir != LV_GRAD_DIR_HOR && dir != LV_GRAD_DIR_VER;
    for(int32_t y = r.y1; y <= r.y2; y++) {
        // A row clear of the corners is whole.
        const bool whole = rr <= 0 || (y - a.y1 >= rr && y - a.y1 < h - rr);
        // Points at the target's column 0, not at r.x1, so each use adds x - t->x0.
        uint8_t* row = &t->px[(size_t(y - t->y0) * size_t(t->w)) * 4];
        if(plain && whole) {
            // One pixel, then the row copied from itself in doubling spans.
            uint8_t* first = row + size_t(r.x1 - t->x0) * 4;
            const size_t bytes = size_t(r.x2 - r.x1 + 1) * 4;
            put_opaque(first, c);
            // Each copy takes at most what is already filled, so source and destination never
            // overlap, as memcpy requires. A row of 5 pixels is 20 bytes: after the first 4, the
            // spans are 4, 8 and 4.
            for(size_t done = 4; done < bytes;) {
                const size_t span = std::min(done, bytes - done);
                std::memcpy(first + done, first, span);
                done += span;
            }
            continue;
        }
        for(int32_t x = r.x1; x <= r.x2; x++) {
            if(!whole && !in_rrect(x, y, a, rr))
                continue;
            if(plain) {
                put_opaque(row + size_t(x - t->x0) * 4, c);
                continue;
            }
            lv_color_t col = c;
            // The gradient colour comes first in the mix, so a share of 0 leaves c and 255 gives
            // grad.
            if(dir == LV_GRAD_DIR_HOR)
                col = lv_color_mix(grad, c, grad_mix(x - a.x1, w, g_main_stop, g_grad_stop));
            else if(dir == LV_GRAD_DIR_VER)
                col = lv_color_mix(grad, c, grad_mix(y - a.y1, h, g_main_stop, g_grad_stop));
            lvh::blend_pixel(t, x, y, col, opa, mode);
        }
    }
}

// Draws the ring between the outer rounded rectangle and a smaller inner one. Clipping to the
// layer is left to blend_pixel, so only the caller's clip is applied here.
void border_rect(lvh::Layer* t, const lv_area_t& a, int32_t radius, int32_t bw,
                 lv_border_side_t side, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode,
                 const lv_area_t& clip) {
    lv_area_t r;
    if(bw <= 0 || !lv_area_intersect(&r, &a, &clip))
        return;
    int32_t w = lv_area_get_width(&a), h = lv_area_get_height(&a);
    int32_t rr = std::min(radius, std::min(w, h) / 2);
    lv_area_t in = a;
    // Only the chosen sides move inwards. On the others the inner edge stays on the outer one, so
    // no ring is left there.
    if(side & LV_BORDER_SIDE_LEFT)
        in.x1 += bw;
    if(side & LV_BORDER_SIDE_RIGHT)
        in.x2 -= bw;
    if(side & LV_BORDER_SIDE_TOP)
        in.y1 += bw;
    if(side & LV_BORDER_SIDE_BOTTOM)
        in.y2 -= bw;
    // Shrinking the radius by the border width keeps the inner and outer arcs concentric: radius 4
    // with width 2 gives an inner radius of 2.
    int32_t ir = std::max(0, rr - bw);
    // A border wider than the object can hold turns the inner rectangle inside out. A 10 pixel
    // side with width 5 gives x1 = 5 and x2 = 4, and the whole shape is then filled with border
    // colour.
    bool has_in = in.x1 <= in.x2 && in.y1 <= in.y2;
    for(int32_t y = r.y1; y <= r.y2; y++) {
        for(int32_t x = r.x1; x <= r.x2; x++) {
            if(!in_rrect(x, y, a, rr))
                continue;
            if(has_in && in_rrect(x, y, in, ir))
                continue;
            lvh::blend_pixel(t, x, y, c, opa, mode);
        }
    }
}

// Draws the object's own parts from back to front: background, border, then text for labels. Each
// part's style opacity is multiplied by opa, and a part that ends at 0 is skipped.
void draw_obj_main(lvh::Layer* t, lv_obj_t* obj, const lv_area_t& clip, lv_opa_t opa) {
    const lv_area_t& a = obj->coords;
    int32_t radius = lv_obj_get_style_radius(obj, 0);
    lv_opa_t bg_opa = lv_opa_t(opa_mul(lv_obj_get_style_bg_opa(obj, 0), opa));
    if(bg_opa > 0) {
        g_main_stop = lv_obj_get_style_bg_main_stop(obj, 0);
        g_grad_stop = lv_obj_get_style_bg_grad_stop(obj, 0);
        // Keeps the gradient stop above the main one. Equal stops then give a hard edge: with both
        // at 128 the second becomes 129, so position 128 still has the main colour and 129 the
        // gradient colour.
        if(g_grad_stop <= g_main_stop)
            g_grad_stop = g_main_stop + 1;
        fill_rect(t, a, radius, to_target(t, lv_obj_get_style_bg_color(obj, 0)),
                  to_target(t, lv_obj_get_style_bg_grad_color(obj, 0)),
                  lv_obj_get_style_bg_grad_dir(obj, 0), bg_opa, LV_BLEND_MODE_NORMAL, clip);
        g_main_stop = 0;
        g_grad_stop = 255;
    }
    int32_t bw = lv_obj_get_style_border_width(obj, 0);
    lv_opa_t b_opa = lv_opa_t(opa_mul(lv_obj_get_style_border_opa(obj, 0), opa));
    if(bw > 0 && b_opa > 0) {
        border_rect(t, a, radius, bw, lv_obj_get_style_border_side(obj, 0),
                    to_target(t, lv_obj_get_style_border_color(obj, 0)), b_opa,
                    LV_BLEND_MODE_NORMAL, clip);
    }
    if(lv_obj_has_class(obj, &lv_label_class)) {
        auto* label = reinterpret_cast<lv_label_t*>(obj);
        lv_opa_t t_opa = lv_opa_t(opa_mul(lv_obj_get_style_text_opa(obj, 0), opa));
        if(!label->text || t_opa == 0)
            return;
        lv_area_t content;
        lv_obj_get_content_coords(obj, &content);
        lv_area_t text_clip;
        // Text is cut at the object's outer edges, not at the content area, so it may run into the
        // padding.
        if(!lv_area_intersect(&text_clip, &clip, &a))
            return;
        lvh::Layer* tl = t;
        // draw_text takes no clip argument, so the clip is passed through the layer and must be
        // put back afterwards, or later siblings would be cut to this label.
        lv_area_t saved = tl->clip;
        tl->clip = text_clip;
        // The two scrolling modes keep the text unwrapped, since it moves sideways through the
        // label.
        bool wrap = label->long_mode != LV_LABEL_LONG_SCROLL &&
                    label->long_mode != LV_LABEL_LONG_SCROLL_CIRCULAR;
        const char* txt = lvh::label_display_text(obj);
        const lv_font_t* font = lv_obj_get_style_text_font(obj, 0);
        int32_t gap = 0;
        bool circ = label->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
        // Circular scrolling leaves a gap of LV_LABEL_WAIT_CHAR_COUNT space widths, to which the
        // letter spacing is added in the call below.
        if(circ && font)
            gap = lvh::glyph_advance(font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT;
        lvh::draw_text(
            tl, &content, txt, font, lv_obj_get_style_text_color(obj, 0), t_opa,
            lv_obj_get_style_text_letter_space(obj, 0), lv_obj_get_style_text_line_space(obj, 0),
            lv_obj_get_style_text_align(obj, 0), wrap, label->recolor, label->offset.x,
            label->offset.y, circ, gap + (circ ? lv_obj_get_style_text_letter_space(obj, 0) : 0),
            LV_BLEND_MODE_NORMAL);
        tl->clip = saved;
    }
}

// Declared ahead because render_obj and render_children call each other to walk the tree.
void render_obj(lvh::Layer* t, lv_obj_t* obj, const lv_area_t& clip, lv_opa_t parent_opa);

// Keeps the bar visible when the content is very long.
constexpr int32_t kScrollbarMinSize = 8;

// The vertical scrollbar of a scrollable object, drawn over its children.
void draw_scrollbar(lvh::Layer* t, lv_obj_t* obj, const lv_area_t& clip, lv_opa_t opa) {
    lv_scrollbar_mode_t sm = lv_obj_get_scrollbar_mode(obj);
    if(sm == LV_SCROLLBAR_MODE_OFF || !lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE))
        return;
    int32_t st = lv_obj_get_scroll_top(obj), sb = lv_obj_get_scroll_bottom(obj);
    // AUTO shows the bar only if content is hidden above or below, ACTIVE only during scrolling,
    // and ON even when nothing can scroll.
    bool show = sm == LV_SCROLLBAR_MODE_ON ||
                (sm == LV_SCROLLBAR_MODE_AUTO && (st > 0 || sb > 0)) ||
                (sm == LV_SCROLLBAR_MODE_ACTIVE && lv_obj_is_scrolling(obj));
    int32_t thick = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if(!show || thick <= 0)
        return;
    int32_t end_space = lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t side_space = lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t h = lv_obj_get_height(obj);
    // Scroll distances can be negative when the content is pulled past its end. They count as 0,
    // so the content is never taken as shorter than the object.
    int32_t content_h = h + std::max(0, st) + std::max(0, sb);
    lv_area_t a;
    a.x2 = obj->coords.x2 - side_space;
    a.x1 = a.x2 - thick + 1;
    int32_t avail = h - end_space * 2;
    // The bar takes the same share of its track as the view takes of the content. With h = 100, st
    // = 50, sb = 250 and no end space, content_h is 400 and the bar is 100 * 100 / 400 = 25 long.
    int32_t len = std::max(kScrollbarMinSize, content_h > 0 ? avail * h / content_h : avail);
    int32_t rem = avail - len;
    int32_t scroll_h = content_h - h;
    // With nothing to scroll the bar fills its track, and the division by scroll_h below is
    // avoided.
    if(scroll_h <= 0) {
        a.y1 = obj->coords.y1 + end_space;
        a.y2 = obj->coords.y2 - end_space;
    } else {
        // The position is counted back from the bottom. In the example above, rem is 75 and
        // scroll_h 300, so pos = 75 - 18750 / 300 = 75 - 62 = 13. At sb = 0 the bar touches the
        // end of the track.
        int32_t pos = rem - (rem * std::max(0, sb)) / scroll_h;
        a.y1 = obj->coords.y1 + end_space + pos;
        a.y2 = a.y1 + len - 1;
        // The minimum length can exceed a short track, so both ends are cut back to it.
        a.y1 = std::max(a.y1, obj->coords.y1 + end_space);
        a.y2 = std::min(a.y2, obj->coords.y2 - end_space);
    }
    lv_opa_t bg = lv_opa_t(opa_mul(lv_obj_get_style_bg_opa(obj, LV_PART_SCROLLBAR), opa));
    if(bg == 0)
        return;
    fill_rect(t, a, lv_obj_get_style_radius(obj, LV_PART_SCROLLBAR),
              to_target(t, lv_obj_get_style_bg_color(obj, LV_PART_SCROLLBAR)), lv_color_black(),
              LV_GRAD_DIR_NONE, bg, LV_BLEND_MODE_NORMAL, clip);
}

void render_children(lvh::Layer* t, lv_obj_t* obj, const lv_area_t& clip, lv_opa_t opa) {
    // The list is copied, so a draw callback that adds or removes children does not disturb the
    // loop. Children are drawn in list order, later ones on top.
    std::vector<lv_obj_t*> children = data(obj)->children;
    int32_t radius = lv_obj_get_style_radius(obj, 0);
    // Rounded clipping needs the children in a layer of their own, because the corner mask is
    // applied only in composite. They already carry opa when drawn, so the layer is blended at
    // full cover and opa is not counted twice.
    if(lv_obj_get_style_clip_corner(obj, 0) && radius > 0) {
        lvh::Layer l = make_layer(clip, t->grey);
        for(lv_obj_t* c : children)
            render_obj(&l, c, clip, opa);
        composite(t, l, LV_OPA_COVER, LV_BLEND_MODE_NORMAL, &obj->coords, radius);
        return;
    }
    for(lv_obj_t* c : children)
        render_obj(t, c, clip, opa);
}

// Lets classes and callbacks draw on the layer, clipped to the object.
void send_draw_event(lvh::Layer* t, lv_obj_t* obj, lv_event_code_t code, const lv_area_t& clip) {
    lv_area_t saved = t->clip;
    // Narrows the layer's clip for the length of the event. Drawing calls made by the handler take
    // their clip from the layer, so this is what keeps them inside the object.
    lv_area_intersect(&t->clip, &saved, &clip);
    // The public layer handed to handlers lives on this stack frame and is valid only while the
    // event is being sent.
    lv_layer_t pub{};
    pub.impl = t;
    pub.color_format = t->grey ? LV_COLOR_FORMAT_L8 : LV_COLOR_FORMAT_RGB888;
    pub._clip_area = t->clip;
    lv_obj_send_event(obj, code, &pub);
    t->clip = saved;
}

// Draws one object and its subtree, either straight onto the target or through a layer of its own.
// In both cases the order is own parts, main event, children, scrollbar, post event, so post
// handlers draw over everything else.
void render_obj(lvh::Layer* t, lv_obj_t* obj, const lv_area_t& parent_clip, lv_opa_t parent_opa) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN))
        return;
    lv_area_t clip;
    bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    if(!lv_area_intersect(&clip, &parent_clip, &obj->coords)) {
        if(!overflow)
            return;
        // An empty area: the object itself draws nothing, but its overflowing children may still
        // be visible through parent_clip.
        clip = lv_area_t{0, 0, -1, -1};
    }
    // Children are clipped to the object unless it lets them overflow.
    const lv_area_t child_clip = overflow ? parent_clip : clip;
    lv_opa_t own = lv_obj_get_style_opa(obj, 0);
    lv_blend_mode_t mode = lv_obj_get_style_blend_mode(obj, 0);
    lv_opa_t layered = lv_obj_get_style_opa_layered(obj, 0);
    if(mode != LV_BLEND_MODE_NORMAL || layered < LV_OPA_COVER) {
        // The whole subtree is drawn into a layer, which is then blended.
        lvh::Layer l = make_layer(child_clip, t->grey);
        // Inside the layer all is drawn at full opacity, and the combined opacity is applied once
        // at the end. Overlapping parts therefore do not show through each other, as they would if
        // each were faded separately.
        draw_obj_main(&l, obj, clip, LV_OPA_COVER);
        l.opa = LV_OPA_COVER;
        send_draw_event(&l, obj, LV_EVENT_DRAW_MAIN, clip);
        render_children(&l, obj, child_clip, LV_OPA_COVER);
        draw_scrollbar(&l, obj, clip, LV_OPA_COVER);
        send_draw_event(&l, obj, LV_EVENT_DRAW_POST, clip);
        // Own, inherited and layered opacity are multiplied here. For example, 128, 255 and 128
        // give 128 and then 64.
        composite(t, l, lv_opa_t(opa_mul(opa_mul(own, parent_opa), layered)), mode, nullptr, 0);
        return;
    }
    lv_opa_t opa = lv_opa_t(opa_mul(own, parent_opa));
    // Opacity passes down by multiplication, so at 0 no child could show either. The subtree is
    // skipped, and its draw events with it.
    if(opa == 0)
        return;
    draw_obj_main(t, obj, clip, opa);
    lv_opa_t saved_opa = t->opa;
    // The layer carries the object's opacity only during the main event. It is restored before the
    // children, and the post event sees the former value.
    t->opa = opa;
    send_draw_event(t, obj, LV_EVENT_DRAW_MAIN, clip);
    t->opa = saved_opa;
    render_children(t, obj, child_clip, opa);
    draw_scrollbar(t, obj, clip, opa);
    send_draw_event(t, obj, LV_EVENT_DRAW_POST, clip);
}

} // namespace

namespace lvh {

// On a grey target all three channels get the same level, so the L8 output can read any one of
// them.
lv_color_t to_target(const Layer* t, lv_color_t c) {
    if(!t->grey)
        return c;
    uint8_t l = lv_color_luminance(c);
    return lv_color_t{l, l, l};
}

// Blends one pixel given in display coordinates. Callers may pass any position: the clip and the
// buffer bounds are both checked here, because a clip may reach beyond the pixels the layer holds.
void blend_pixel(lvh::Layer* t, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa,
                 lv_blend_mode_t mode) {
    if(opa == 0)
        return;
    if(x < t->clip.x1 || x > t->clip.x2 || y < t->clip.y1 || y > t->clip.y2)
        return;
    int32_t lx = x - t->x0, ly = y - t->y0;
    if(lx < 0 || ly < 0 || lx >= t->w || ly >= t->h)
        return;
    uint8_t* p = &t->px[(size_t(ly) * size_t(t->w) + size_t(lx)) * 4];
    uint8_t s[3] = {c.red, c.green, c.blue};
    // Over an opaque pixel the result stays opaque, so a plain mix by opa is enough.
    if(!t->alpha || p[3] == 255) {
        for(int i = 0; i < 3; i++)
            p[i] = mix8(blend_ch(s[i], p[i], mode), p[i], opa);
        p[3] = 255;
        return;
    }
    uint32_t da = p[3];
    if(da == 0) {
        // Nothing underneath inside a layer: the blend acts on the layer's
        // result later, so store the source as it is.
        p[0] = s[0];
        p[1] = s[1];
        p[2] = s[2];
        p[3] = opa;
        return;
    }
    // Combined coverage of source and destination. With opa = 128 over da = 128 it is 128 + 64 =
    // 192. It cannot be 0, because opa = 0 has already returned.
    uint32_t oa = opa + opa_mul(da, 255 - opa);
    for(int i = 0; i < 3; i++) {
        uint32_t src = blend_ch(s[i], p[i], mode);
        // Colours are stored without alpha multiplied in, so each is weighted by its coverage and
        // the sum divided by the total. Continuing the example, a source of 255 over 0 gives
        // (32640 + 96) / 192 = 170.
        uint32_t num = src * opa + uint32_t(p[i]) * opa_mul(da, 255 - opa);
        p[i] = uint8_t((num + oa / 2) / oa);
    }
    p[3] = uint8_t(oa);
}

// Draws the entire frame anew into a temporary RGBA buffer, then converts it to the display's own
// format in buf1.
void render_display(lv_display_t* disp) {
    auto& d = disp->d;
    lv_area_t full{0, 0, d.hor_res - 1, d.ver_res - 1};
    lvh::Layer frame;
    frame.x0 = 0;
    frame.y0 = 0;
    frame.w = d.hor_res;
    frame.h = d.ver_res;
    frame.alpha = false;
    frame.grey = d.cf == LV_COLOR_FORMAT_L8;
    frame.px.assign(size_t(frame.w) * size_t(frame.h) * 4, 0);
    for(size_t i = 3; i < frame.px.size(); i += 4)
        frame.px[i] = 255; // opaque black
    frame.clip = full;
    // Order is depth: the bottom layer first, then the active screen, with the top and system
    // layers over it. Roots that are not set are skipped.
    for(lv_obj_t* root : {d.bottom_layer, d.act_scr, d.top_layer, d.sys_layer})
        if(root)
            render_obj(&frame, root, full, LV_OPA_COVER);
    uint8_t* out = d.buf1.data;
    // Stride counts bytes per row and may exceed the pixel data. In RGB888 with a stride of 32,
    // pixel x = 1, y = 2 starts at 64 + 3 = 67.
    uint32_t stride = d.buf1.header.stride;
    for(int32_t y = 0; y < frame.h; y++) {
        for(int32_t x = 0; x < frame.w; x++) {
            const uint8_t* p = &frame.px[(size_t(y) * size_t(frame.w) + size_t(x)) * 4];
            switch(d.cf) {
                case LV_COLOR_FORMAT_L8:
                    // Pixels that would land past the end of the buffer are dropped, here and in
                    // the other formats.
                    if(size_t(y) * stride + size_t(x) < d.buf1.data_size)
                        out[size_t(y) * stride + size_t(x)] = p[0];
                    break;
                case LV_COLOR_FORMAT_RGB888: {
                    size_t o = size_t(y) * stride + size_t(x) * 3;
                    if(o + 3 <= d.buf1.data_size) {
                        // Output bytes run blue, green, red, the reverse of the frame's order.
                        out[o] = p[2];
                        out[o + 1] = p[1];
                        out[o + 2] = p[0];
                    }
                    break;
                }
                case LV_COLOR_FORMAT_ARGB8888:
                case LV_COLOR_FORMAT_XRGB8888: {
                    size_t o = size_t(y) * stride + size_t(x) * 4;
                    if(o + 4 <= d.buf1.data_size) {
                        out[o] = p[2];
                        out[o + 1] = p[1];
                        out[o + 2] = p[0];
                        out[o + 3] = 255;
                    }
                    break;
                }
                // Any other colour format leaves the output buffer untouched.
                default:
                    break;
            }
        }
    }
}

} // namespace lvh

extern "C" {

// Must run before any field is set, because it clears the whole descriptor. The border width
// starts at 0, so no border appears until the caller gives one.
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    std::memset(dsc, 0, sizeof(*dsc));
    dsc->bg_opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
    dsc->border_color = lv_color_black();
}

// Lets draw event handlers paint a rectangle, limited by the layer's current clip. The background
// goes first so that the border lies on top of it.
void lv_draw_rect(lv_layer_t* pub, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    lvh::Layer* layer = pub ? lvh::layer_impl(pub) : nullptr;
    if(!layer || !dsc || !coords)
        return; // a layer that was never opened, or is closed already
    if(dsc->bg_opa > 0) {
        fill_rect(layer, *coords, dsc->radius, to_target(layer, dsc->bg_color),
                  to_target(layer, dsc->bg_grad_color), dsc->bg_grad_dir, dsc->bg_opa,
                  dsc->blend_mode, layer->clip);
    }
    if(dsc->border_width > 0 && dsc->border_opa > 0) {
        border_rect(layer, *coords, dsc->radius, dsc->border_width, dsc->border_side,
                    to_target(layer, dsc->border_color), dsc->border_opa, dsc->blend_mode,
                    layer->clip);
    }
}

void lv_draw_label(lv_layer_t* pub, const lv_draw_label_dsc_t* dsc, const lv_area_t* coords) {
    lvh::Layer* layer = pub ? lvh::layer_impl(pub) : nullptr;
    if(!layer || !dsc || !coords)
        return; // a layer that was never opened, or is closed already
    // Text wraps to the width of coords unless the EXPAND flag is set. Circular scrolling is not
    // offered here, hence the fixed false and gap of 0.
    lvh::draw_text(layer, coords, dsc->text, dsc->font, dsc->color, dsc->opa, dsc->letter_space,
                   dsc->line_space, dsc->align, !(dsc->flag & LV_TEXT_FLAG_EXPAND),
                   (dsc->flag & LV_TEXT_FLAG_RECOLOR) != 0, dsc->ofs_x, dsc->ofs_y, false, 0,
                   dsc->blend_mode);
}

} // extern "C"
