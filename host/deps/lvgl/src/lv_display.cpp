// Displays, their four roots, refresh and flush, and themes.
#include "lv_internal.hpp"

#include <algorithm>
#include <cinttypes>

using lvh::data;
using lvh::state;

namespace lvh {

// Manages displays from creation to deletion and turns pending changes into frames. Changes only
// set flags on the display; its refresh timer, or lv_refr_now, runs refresh, which updates the
// layout, renders into the frame buffer, passes the frame to the flush callback and waits for it
// to finish. Handlers registered on the display are told of each stage. The display list and the
// default display are shared state, and many calls take null to mean the default. Themes belong to
// a display and are applied to objects through it.
void display_mark_invalid(lv_display_t* disp) {
    // While inv_disable is not zero the request is dropped, not kept for later.
    if(disp && disp->d.inv_disable == 0)
        disp->d.invalid = true;
}
void display_mark_layout(lv_display_t* disp) {
    if(disp)
        disp->d.layout_dirty = true;
}

} // namespace lvh

namespace {

lv_obj_t* create_layer(lv_display_t* disp) {
    lv_display_t* old = state().default_disp;
    // A root created without a parent goes to the default display, so disp takes that place for
    // the call and the old one is put back.
    state().default_disp = disp;
    lv_obj_t* o = lv_obj_create(nullptr);
    state().default_disp = old;
    // Layers stay transparent whatever the theme says.
    lv_obj_remove_style_all(o);
    // Layers that cover the screen would otherwise take the clicks meant for what lies beneath.
    lv_obj_remove_flag(o, LV_OBJ_FLAG_CLICKABLE);
    return o;
}

void send_display_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    auto& s = state();
    lv_event_t e{};
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    // Events in progress form a chain of stack records, so a nested send links back to the outer
    // one and event_mark_deleted can reach them all.
    e.prev = s.event_head;
    s.event_head = &e;
    // Handlers may add or remove handlers while this runs, so the loop walks a copy; one added now
    // is first called for the next event.
    std::vector<lvh::EventDsc*> copy = disp->d.events;
    for(lvh::EventDsc* d : copy) {
        auto& list = disp->d.events;
        // A handler removed by an earlier one has been freed, so its pointer is compared with the
        // live list before it is used.
        if(std::find(list.begin(), list.end(), d) == list.end())
            continue;
        if(d->filter != LV_EVENT_ALL && d->filter != code)
            continue;
        e.user_data = d->user_data;
        d->cb(&e);
        // Must come before the next pass: after a deletion disp is gone and its list may not be
        // read.
        if(e.deleted || e.stop_processing)
            break;
    }
    // The record lives on this stack frame and has to leave the chain before the function returns.
    s.event_head = e.prev;
}

void wait_for_flushing(lv_display_t* disp) {
    send_display_event(disp, LV_EVENT_FLUSH_WAIT_START, nullptr);
    // With a wait callback, its return counts as the end of the flush, and it is skipped if the
    // flush is already done. Without one, the loop polls until lv_display_flush_ready clears the
    // flag, so the driver has to call that.
    if(disp->d.flush_wait_cb) {
        if(disp->d.flushing)
            disp->d.flush_wait_cb(disp);
        disp->d.flushing = false;
    } else {
        while(disp->d.flushing)
            lv_delay_ms(1);
    }
    send_display_event(disp, LV_EVENT_FLUSH_WAIT_FINISH, nullptr);
}

void refresh(lv_display_t* disp) {
    auto& d = disp->d;
    send_display_event(disp, LV_EVENT_REFR_START, nullptr);
    // Comes before the test of invalid, so that what the layout changes can be drawn in the same
    // pass.
    lvh::update_layout_display(disp);
    // Without a usable buffer or flush callback the flag stays set, and the frame is drawn once
    // both are present.
    if(d.invalid && d.has_buf && d.flush_cb) {
        d.refreshing = true;
        send_display_event(disp, LV_EVENT_RENDER_START, nullptr);
        lvh::render_display(disp);
        // Cleared after rendering, so an invalidation made during rendering does not cause another
        // frame, while one made by the events that follow does.
        d.invalid = false;
        send_display_event(disp, LV_EVENT_RENDER_READY, nullptr);
        // Direct mode with one full-frame buffer: one flush of the whole area.
        lv_area_t area{0, 0, d.hor_res - 1, d.ver_res - 1};
        // Set before the callback, which may call lv_display_flush_ready at once; set afterwards,
        // it would undo that and the wait would not end.
        d.flushing = true;
        send_display_event(disp, LV_EVENT_FLUSH_START, &area);
        d.flush_cb(disp, &area, d.buf1.data);
        send_display_event(disp, LV_EVENT_FLUSH_FINISH, &area);
        wait_for_flushing(disp);
        d.refreshing = false;
    }
    // Sent for every pass, even when nothing was drawn.
    send_display_event(disp, LV_EVENT_REFR_READY, nullptr);
}

} // namespace

extern "C" {

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    auto& s = state();
    auto* disp = new lv_display_t();
    disp->d.hor_res = hor_res;
    disp->d.ver_res = ver_res;
    s.displays.push_back(disp);
    // The first display created becomes the default; later ones leave it alone.
    if(!s.default_disp)
        s.default_disp = disp;
    disp->d.refr_timer = lv_timer_create(lv_display_refr_timer, LV_DEF_REFR_PERIOD, disp);
    disp->d.bottom_layer = create_layer(disp);
    disp->d.act_scr = create_layer(disp);
    disp->d.top_layer = create_layer(disp);
    disp->d.sys_layer = create_layer(disp);
    // The active screen is a plain screen: it takes the theme's screen style.
    lv_theme_apply(disp->d.act_scr);
    // Puts back the flag that create_layer took away, for this root only.
    lv_obj_add_flag(disp->d.act_scr, LV_OBJ_FLAG_CLICKABLE);
    return disp;
}

void lv_display_delete(lv_display_t* disp) {
    auto& s = state();
    auto it = std::find(s.displays.begin(), s.displays.end(), disp);
    // Null or an already deleted display is not in the list, so the call does nothing.
    if(it == s.displays.end())
        return;
    send_display_event(disp, LV_EVENT_DELETE, nullptr);
    lv_display_t* old = s.default_disp;
    s.default_disp = disp;
    // Relies on lv_obj_delete taking the root out of this list; the display is made the default
    // while its objects go.
    while(!disp->d.screens.empty())
        lv_obj_delete(disp->d.screens.back());
    s.default_disp = old;
    // The timer holds the display as its user data and would run on freed memory if it stayed.
    lv_timer_delete(disp->d.refr_timer);
    for(auto* e : disp->d.events)
        delete reinterpret_cast<lv_event_dsc_t*>(e);
    // Lets a send_display_event still running for this display stop instead of touching it after
    // the delete.
    lvh::event_mark_deleted(disp);
    // Searched for again, because handlers and object deletion have run since and may have changed
    // the list.
    s.displays.erase(std::find(s.displays.begin(), s.displays.end(), disp));
    // If the default was deleted, the oldest remaining display takes over, or null when none is
    // left.
    if(s.default_disp == disp)
        s.default_disp = s.displays.empty() ? nullptr : s.displays.front();
    delete disp;
}

void lv_display_set_default(lv_display_t* disp) {
    state().default_disp = disp;
}
lv_display_t* lv_display_get_default(void) {
    return state().default_disp;
}

// Maps null to the default display; the result is still null when there is none.
static lv_display_t* disp_or_default(const lv_display_t* d) {
    return d ? const_cast<lv_display_t*>(d) : state().default_disp;
}

int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->d.hor_res : 0;
}
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->d.ver_res : 0;
}
// Direct mode needs the whole frame; a smaller buffer is refused (nothing is
// drawn) rather than written past its end.
static void check_buffer(lv_display_t* disp) {
    auto& d = disp->d;
    d.has_buf = d.buf1.data != nullptr;
    // Bytes for a full frame: 800 by 480 in RGB888 needs 2400 * 480 = 1152000.
    uint32_t need = d.buf1.header.stride * uint32_t(d.ver_res);
    if(d.has_buf && d.buf1.data_size < need) {
        LV_LOG_ERROR("draw buffer of %" PRIu32 " bytes is smaller than the frame (%" PRIu32 ")",
                     d.buf1.data_size, need);
        d.has_buf = false;
    }
}

void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t cf) {
    disp->d.cf = cf;
    disp->d.buf1.header.cf = cf;
    disp->d.buf1.header.stride = uint32_t(disp->d.hor_res) * lv_color_format_get_size(cf);
    // A new format changes the stride, so a buffer that was large enough may no longer be: 800 by
    // 480 grows from 768000 bytes in RGB565 to 1152000 in RGB888.
    if(disp->d.buf1.data)
        check_buffer(disp);
    lvh::display_mark_invalid(disp);
}
lv_color_format_t lv_display_get_color_format(lv_display_t* disp) {
    return disp_or_default(disp)->d.cf;
}

// Takes the size and format from the display as they are now. The memory stays the caller's and
// must last as long as frames are drawn into it. The mode is recorded, but refresh flushes the
// whole frame whatever it is.
void lv_display_set_buffers(lv_display_t* disp, void* buf1, void* buf2, uint32_t buf_size,
                            lv_display_render_mode_t mode) {
    (void)buf2; // a second buffer is not used: rendering is direct into one frame
    auto& d = disp->d;
    d.buf1 = lv_draw_buf_t{};
    d.buf1.header.magic = LV_IMAGE_HEADER_MAGIC;
    d.buf1.header.cf = d.cf;
    d.buf1.header.w = uint32_t(d.hor_res);
    d.buf1.header.h = uint32_t(d.ver_res);
    d.buf1.header.stride = uint32_t(d.hor_res) * lv_color_format_get_size(d.cf);
    d.buf1.data = static_cast<uint8_t*>(buf1);
    d.buf1.data_size = buf_size;
    check_buffer(disp);
    d.render_mode = mode;
    lvh::display_mark_invalid(disp);
}
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t cb) {
    disp->d.flush_cb = cb;
}
// Called by the driver when the frame has been taken over; this ends the polling in
// wait_for_flushing.
void lv_display_flush_ready(lv_display_t* disp) {
    disp->d.flushing = false;
}
lv_draw_buf_t* lv_display_get_buf_active(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    // Null also when a buffer was set but refused as too small.
    return d && d->d.has_buf ? &d->d.buf1 : nullptr;
}
void lv_display_set_user_data(lv_display_t* disp, void* u) {
    disp->d.user_data = u;
}
void* lv_display_get_user_data(lv_display_t* disp) {
    return disp->d.user_data;
}

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th) {
    disp = disp_or_default(disp);
    disp->d.theme = th;
    // A screen that nothing was built on yet takes the new theme, so a theme
    // set after the display was created still styles the active screen.
    lv_obj_t* scr = disp->d.act_scr;
    // Objects already on the screen keep their styles; a screen with children is not restyled.
    if(scr && lv_obj_get_child_count(scr) == 0)
        lv_theme_apply(scr);
}
lv_theme_t* lv_display_get_theme(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->d.theme : nullptr;
}
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) {
    return disp_or_default(disp)->d.act_scr;
}
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) {
    return disp_or_default(disp)->d.top_layer;
}
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) {
    return disp_or_default(disp)->d.sys_layer;
}
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) {
    return disp_or_default(disp)->d.bottom_layer;
}
lv_obj_t* lv_screen_active(void) {
    return lv_display_get_screen_active(nullptr);
}

void lv_display_add_event_cb(lv_display_t* disp, lv_event_cb_t cb, lv_event_code_t filter,
                             void* user_data) {
    auto* d = new lv_event_dsc_t{lvh::EventDsc{cb, filter, user_data, false}};
    // The list holds the address of the inner record. Deletion casts it back to the outer type,
    // which needs that record to stay the first member.
    disp->d.events.push_back(&d->d);
}
uint32_t lv_display_get_event_count(lv_display_t* disp) {
    return uint32_t(disp->d.events.size());
}
bool lv_display_delete_event(lv_display_t* disp, uint32_t index) {
    auto& v = disp->d.events;
    if(index >= v.size())
        return false;
    delete reinterpret_cast<lv_event_dsc_t*>(v[index]);
    // Later handlers move down by one, so an index obtained earlier may now name another handler.
    v.erase(v.begin() + index);
    return true;
}
uint32_t lv_display_remove_event_cb_with_user_data(lv_display_t* disp, lv_event_cb_t cb,
                                                   void* user_data) {
    auto& v = disp->d.events;
    uint32_t n = 0;
    // The index stays put after a removal because the next handler has moved into its place. A
    // null cb matches any callback with the same user data.
    for(uint32_t i = 0; i < v.size();) {
        if((cb == nullptr || v[i]->cb == cb) && v[i]->user_data == user_data) {
            lv_display_delete_event(disp, i);
            n++;
        } else {
            i++;
        }
    }
    return n;
}
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    send_display_event(disp, code, param);
    return LV_RESULT_OK;
}

bool lv_display_is_refreshing(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d && (d->d.refreshing || d->d.flushing);
}

void lv_display_refr_timer(lv_timer_t* timer) {
    auto* disp = static_cast<lv_display_t*>(timer->user_data);
    refresh(disp);
}

void lv_refr_now(lv_display_t* disp) {
    // Brings animations up to date first, so the frame shows their current values.
    lv_anim_refr_now();
    // Null here means every display, not the default one. That loop walks a copy of the list, so a
    // handler that adds or removes a display does not upset the iteration.
    if(disp)
        refresh(disp);
    else
        for(lv_display_t* d : std::vector<lv_display_t*>(state().displays))
            refresh(d);
}

/* ---------------- Themes ---------------- */

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj ? lvh::obj_display(obj) : state().default_disp;
    return d ? d->d.theme : nullptr;
}

static void apply_theme_recursion(lv_theme_t* th, lv_obj_t* obj) {
    // Parents go first, down from the root theme, so the derived theme has the last word. The
    // chain must not form a loop.
    if(th->parent)
        apply_theme_recursion(th->parent, obj);
    if(th->apply_cb)
        th->apply_cb(th, obj);
}

void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // Without a theme the object keeps its styles; with one, all of them are removed first,
    // including those set by hand, so applying a theme twice does not stack its styles.
    if(!th)
        return;
    lv_obj_remove_style_all(obj);
    apply_theme_recursion(th, obj);
}

// Null when the object's display has no theme, so callers need a fallback; a null object asks the
// default display.
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_small : nullptr;
}
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_normal : nullptr;
}
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_large : nullptr;
}

} // extern "C"
