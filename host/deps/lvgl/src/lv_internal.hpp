// Private state of the host graphics layer, shared by its source files.
#pragma once

#include "lvgl.h"

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace lvh {

struct StyleEntry {
    lv_style_prop_t prop;
    lv_style_value_t value;
};

// Style table behind lv_style_t::values_and_props.
struct StyleTable {
    std::vector<StyleEntry> entries;
};

struct ObjStyle {
    lv_style_t* style;
    lv_style_selector_t selector;
    bool is_local;
};

struct EventDsc {
    lv_event_cb_t cb;
    lv_event_code_t filter;
    void* user_data;
    bool removed;
};

// Private data of every object (lv_obj_t::spec_attr).
struct ObjData {
    std::vector<lv_obj_t*> children;
    std::vector<ObjStyle> styles; // local styles first, then newest added first
    std::vector<EventDsc*> events;
    lv_display_t* disp = nullptr; // set on screens only
    int32_t scroll_x = 0;
    int32_t scroll_y = 0;
    lv_scrollbar_mode_t scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    lv_scroll_snap_t snap_x = LV_SCROLL_SNAP_NONE;
    lv_scroll_snap_t snap_y = LV_SCROLL_SNAP_NONE;
    lv_dir_t scroll_dir = LV_DIR_ALL;
    lv_group_t* group = nullptr;
    // Size given by the parent's layout (flex grow) for this pass.
    bool layout_w_set = false;
    bool layout_h_set = false;
    int32_t layout_w = 0;
    int32_t layout_h = 0;
    bool layout_placed = false;
};

inline ObjData* data(const lv_obj_t* obj) {
    return static_cast<ObjData*>(obj->spec_attr);
}

struct Display {
    int32_t hor_res = 0;
    int32_t ver_res = 0;
    lv_color_format_t cf = LV_COLOR_FORMAT_RGB888;
    lv_display_render_mode_t render_mode = LV_DISPLAY_RENDER_MODE_DIRECT;
    lv_draw_buf_t buf1{};
    bool has_buf = false;
    lv_display_flush_cb_t flush_cb = nullptr;
    lv_display_flush_wait_cb_t flush_wait_cb = nullptr;
    volatile bool flushing = false;
    bool refreshing = false;
    bool invalid = true;
    bool layout_dirty = true;
    int inv_disable = 0;
    void* user_data = nullptr;
    void* driver_data = nullptr;
    lv_theme_t* theme = nullptr;
    lv_obj_t* act_scr = nullptr;
    lv_obj_t* top_layer = nullptr;
    lv_obj_t* sys_layer = nullptr;
    lv_obj_t* bottom_layer = nullptr;
    std::vector<lv_obj_t*> screens; // every screen of the display
    std::vector<EventDsc*> events;
    lv_timer_t* refr_timer = nullptr;
};

struct State {
    bool inited = false;
    lv_tick_get_cb_t tick_cb = nullptr;
    lv_delay_cb_t delay_cb = nullptr;
    uint32_t sys_time = 0; // for lv_tick_inc
    lv_log_print_g_cb_t log_cb = nullptr;
    lv_mutex_t lock{};
    std::vector<lv_display_t*> displays;
    lv_display_t* default_disp = nullptr;
    std::vector<lv_timer_t*> timers;
    bool timer_list_changed = false;
    bool timer_running = false;
    bool timers_enabled = true;
    uint32_t timer_time_until_next = 0;
    uint32_t periodic_last_tick = 0;
    std::vector<lv_anim_t*> anims;
    bool anim_list_changed = false;
    lv_timer_t* anim_timer = nullptr;
    lv_event_t* event_head = nullptr;
    bool style_refresh = true;
    std::vector<lv_obj_t*> all_objs; // for lv_obj_is_valid
    std::vector<lv_fs_drv_t*> fs_drivers;
};

State& state();

// Object helpers
lv_display_t* obj_display(const lv_obj_t* obj);
void display_mark_invalid(lv_display_t* disp);
void display_mark_layout(lv_display_t* disp);
void obj_changed(lv_obj_t* obj); // invalidate and mark the layout dirty
lv_result_t send_event_core(lv_obj_t* obj, lv_event_code_t code, void* param);
void update_layout_display(lv_display_t* disp);
void layout_screen(lv_obj_t* scr);
void event_mark_deleted(void* target);
bool has_class_in_chain(const lv_obj_class_t* c, const lv_obj_class_t* base);

// Label hooks
const char* label_display_text(lv_obj_t* obj);
void group_remove(lv_obj_t* obj);
void label_get_self_size(lv_obj_t* obj, lv_point_t* size, int32_t max_w);
void label_size_changed(lv_obj_t* obj);

// Rendering
struct Target;
void render_display(lv_display_t* disp);

// Text layout shared by labels and lv_draw_label
struct TextRun {
    uint32_t letter;
    lv_color_t color;
    bool recolored;
};
struct TextLine {
    std::vector<TextRun> runs;
    int32_t width = 0;
};
std::vector<TextLine> text_layout(const char* text, const lv_font_t* font, int32_t letter_space,
                                  int32_t max_width, bool wrap, bool recolor,
                                  lv_color_t base_color);
int32_t glyph_advance(const lv_font_t* font, uint32_t letter, uint32_t next);

} // namespace lvh

struct _lv_display_t {
    lvh::Display d;
};

struct _lv_event_dsc_t {
    lvh::EventDsc d;
};

namespace lvh {
// A drawing target: straight-alpha RGBA, or opaque RGB when !alpha. The
// public lv_layer_t points at one through its impl field.
struct Layer {
    int32_t x0 = 0, y0 = 0, w = 0, h = 0;
    bool alpha = false;
    bool grey = false;       // colours go through the luminance rule (L8 displays)
    std::vector<uint8_t> px; // 4 bytes a pixel: r, g, b, a
    lv_area_t clip{};
    lv_opa_t opa = LV_OPA_COVER; // opacity of the object being drawn
    // canvas-bound layers write back into a buffer when finished
    void* user = nullptr;
};

inline Layer* layer_impl(lv_layer_t* l) {
    return static_cast<Layer*>(l->impl);
}

void blend_pixel(Layer* t, int32_t x, int32_t y, lv_color_t c, lv_opa_t opa, lv_blend_mode_t mode);
void draw_text(Layer* layer, const lv_area_t* coords, const char* text, const lv_font_t* font,
               lv_color_t color, lv_opa_t opa, int32_t letter_space, int32_t line_space,
               lv_text_align_t align, bool wrap, bool recolor, int32_t ofs_x, int32_t ofs_y,
               bool circular, int32_t circular_gap, lv_blend_mode_t mode);
// The colour as the target stores it (grey on L8 targets).
lv_color_t to_target(const Layer* t, lv_color_t c);
} // namespace lvh
