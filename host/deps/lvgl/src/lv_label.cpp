// The label: static or owned text, long modes and their animations.
#include "lv_internal.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Text shown instead of the label's own when the long mode cuts it (dots).
std::unordered_map<const lv_obj_t*, std::string> g_display_text;

constexpr uint32_t kDefaultScrollSpeed = 40; // px per second without an anim_duration style

// Nothing checks the class here, so callers must pass a label. The cast relies on lv_label_class
// allocating sizeof(lv_label_t) for each instance.
lv_label_t* L(const lv_obj_t* o) {
    return reinterpret_cast<lv_label_t*>(const_cast<lv_obj_t*>(o));
}

// Animation callback; refr_text also passes its address to lv_anim_delete to stop the horizontal
// scroll of one label.
void set_ofs_x(void* obj, int32_t v) {
    L(static_cast<lv_obj_t*>(obj))->offset.x = v;
    lv_obj_invalidate(static_cast<lv_obj_t*>(obj));
}
void set_ofs_y(void* obj, int32_t v) {
    L(static_cast<lv_obj_t*>(obj))->offset.y = v;
    lv_obj_invalidate(static_cast<lv_obj_t*>(obj));
}

lv_text_flag_t text_flags(const lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    int f = LV_TEXT_FLAG_NONE;
    if(l->recolor)
        f |= LV_TEXT_FLAG_RECOLOR;
    // Scrolling and clipped labels keep their lines whole; the others wrap
    // at the width they are given (none for a content width without a maximum).
    if(l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR ||
       l->long_mode == LV_LABEL_LONG_CLIP)
        f |= LV_TEXT_FLAG_EXPAND;
    return lv_text_flag_t(f);
}

// Measures the label's own text, not the dotted replacement, so shortening the display text never
// shrinks the label that caused it.
lv_point_t text_size(const lv_obj_t* obj, int32_t max_w) {
    lv_point_t p{0, 0};
    lv_label_t* l = L(obj);
    const lv_font_t* font = lv_obj_get_style_text_font(obj, 0);
    lv_text_get_size(&p, l->text ? l->text : "", font, lv_obj_get_style_text_letter_space(obj, 0),
                     lv_obj_get_style_text_line_space(obj, 0), max_w, text_flags(obj));
    return p;
}

// Rebuilds what depends on the text and the size: scroll animation, offset and dotted text. The
// old state is dropped first, so each early return below leaves a plain, unscrolled label.
void refr_text(lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    lv_anim_delete(obj, set_ofs_x);
    lv_anim_delete(obj, set_ofs_y);
    l->offset = lv_point_t{0, 0};
    g_display_text.erase(obj);
    lv_obj_invalidate(obj);
    const lv_font_t* font = lv_obj_get_style_text_font(obj, 0);
    if(!font || !l->text)
        return;
    int32_t cw = lv_obj_get_content_width(obj), ch = lv_obj_get_content_height(obj);
    if(cw <= 0 && ch <= 0)
        return;
    int32_t ls = lv_obj_get_style_text_letter_space(obj, 0);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, 0);
    lv_point_t size = text_size(obj, cw);
    uint32_t duration = lv_obj_get_style_anim_duration(obj, 0);

    if(l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
        bool circ = l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
        // For circular scrolling the gap separates the end of the text from its repeat. One cycle
        // travels text plus gap: a 150 px text with a 12 px gap runs from 0 to -162. Plain
        // scrolling in a 100 px box stops at -50, where the text's end meets the box edge.
        int32_t gap = circ ? lvh::glyph_advance(font, ' ', ' ') * LV_LABEL_WAIT_CHAR_COUNT + ls : 0;
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, obj);
        lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
        // Horizontal overflow wins; vertical scrolling is considered only when the width fits. If
        // both fit, the function returns without starting the prepared animation.
        if(size.x > cw) {
            int32_t end = circ ? -(size.x + gap) : cw - size.x;
            lv_anim_set_values(&a, 0, end);
            lv_anim_set_exec_cb(&a, set_ofs_x);
        } else if(size.y > ch && ch > 0) {
            int32_t end = circ ? -(size.y + font->line_height + line_space) : ch - size.y;
            lv_anim_set_values(&a, 0, end);
            lv_anim_set_exec_cb(&a, set_ofs_y);
        } else {
            return;
        }
        // A zero style duration means the default speed: 50 px at 40 px per second takes about
        // 1250 ms.
        uint32_t t = duration
                         ? duration
                         : lv_anim_speed_to_time(kDefaultScrollSpeed, a.start_value, a.end_value);
        lv_anim_set_duration(&a, t);
        if(!circ) {
            // Ping-pong: back at the same pace, pausing at both ends.
            lv_anim_set_playback_duration(&a, t);
            lv_anim_set_playback_delay(&a, LV_LABEL_SCROLL_DELAY);
            lv_anim_set_repeat_delay(&a, LV_LABEL_SCROLL_DELAY);
        }
        lv_anim_start(&a);
        return;
    }

    if(l->long_mode == LV_LABEL_LONG_DOT && size.y > ch) {
        bool recolor = l->recolor;
        auto lines = lvh::text_layout(l->text, font, ls, cw, true, recolor, lv_color_black());
        int32_t per = font->line_height + line_space;
        // The last line needs no spacing below it, hence the added line_space. With 16 px lines, 4
        // px spacing and 36 px of height, (36 + 4) / 20 gives 2 lines. A line pitch of zero or
        // less would break the division and falls through to the minimum of one line.
        int32_t max_lines = per > 0 ? (ch + line_space) / per : 0;
        if(max_lines < 1)
            max_lines = 1;
        if(int32_t(lines.size()) <= max_lines)
            return;
        std::string out;
        // The layout yields code points, so the text has to be turned back into UTF-8; U+20AC
        // becomes E2 82 AC. Only letters are kept, not the colours of the runs.
        auto encode = [](std::string& s, uint32_t cp) {
            if(cp < 0x80)
                s += char(cp);
            else if(cp < 0x800) {
                s += char(0xC0 | (cp >> 6));
                s += char(0x80 | (cp & 0x3F));
            } else if(cp < 0x10000) {
                s += char(0xE0 | (cp >> 12));
                s += char(0x80 | ((cp >> 6) & 0x3F));
                s += char(0x80 | (cp & 0x3F));
            } else {
                s += char(0xF0 | (cp >> 18));
                s += char(0x80 | ((cp >> 12) & 0x3F));
                s += char(0x80 | ((cp >> 6) & 0x3F));
                s += char(0x80 | (cp & 0x3F));
            }
        };
        int32_t dot_w = lv_text_get_width("...", 3, font, ls);
        for(int32_t i = 0; i < max_lines; i++) {
            auto runs = lines[size_t(i)].runs;
            if(i == max_lines - 1) {
                // Drop letters until the dots fit behind the rest.
                while(!runs.empty()) {
                    // The remaining letters are measured again as a whole after each drop. The
                    // extra ls is the space between the last letter and the first dot. If the dots
                    // alone are too wide, all letters go and the line is just "...".
                    std::string probe;
                    for(auto& r : runs)
                        encode(probe, r.letter);
                    int32_t w = lv_text_get_width(probe.c_str(), uint32_t(probe.size()), font, ls);
                    if(w + ls + dot_w <= cw)
                        break;
                    runs.pop_back();
                }
            }
            for(auto& r : runs)
                encode(out, r.letter);
            // The wrapped lines are joined with explicit newlines, which keeps the breaks found by
            // the layout above.
            if(i == max_lines - 1)
                out += "...";
            else
                out += '\n';
        }
        g_display_text[obj] = out;
    }
}

// The empty text is a heap copy, so it matches static_txt = 0 and the setters can free it like any
// other owned text.
void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    l->text = lv_strdup("");
    l->static_txt = 0;
    l->recolor = 0;
    l->long_mode = LV_LABEL_LONG_WRAP;
    l->offset = lv_point_t{0, 0};
    lv_obj_remove_flag(obj, lv_obj_flag_t(LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SCROLLABLE));
}

// Static text belongs to the caller and is not freed. The map entry must go too, or a later label
// at the same address would show this one's dotted text.
void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    lv_label_t* l = L(obj);
    if(!l->static_txt)
        lv_free(l->text);
    l->text = nullptr;
    g_display_text.erase(obj);
}

// The layout runs first because refr_text reads the content size. The explicit refr_text is still
// needed: the layout calls it only when the label's size changes, and new text can have the same
// size.
void text_changed(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_update_layout(obj);
    refr_text(obj);
}

} // namespace

// The returned pointer lasts only until the text is next refreshed or replaced.
const char* lvh::label_display_text(lv_obj_t* obj) {
    auto it = g_display_text.find(obj);
    if(it != g_display_text.end())
        return it->second.c_str();
    return L(obj)->text;
}

namespace lvh {

void label_get_self_size(lv_obj_t* obj, lv_point_t* size, int32_t max_w) {
    *size = text_size(obj, max_w);
}

// The layout calls this after storing the new coordinates. It refreshes directly instead of using
// text_changed, so a resize does not itself ask for another layout.
void label_size_changed(lv_obj_t* obj) {
    refr_text(obj);
}

} // namespace lvh

extern "C" {

const lv_obj_class_t lv_label_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "lv_label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE,
};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Null keeps the current text and skips the copy, but still lays the label out again. This also
// picks up edits made in place to a static buffer.
void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* l = L(obj);
    if(text == nullptr)
        text = l->text ? l->text : "";
    if(text != l->text) {
        char* copy = lv_strdup(text); // copy first: text may point into the old buffer
        if(!l->static_txt)
            lv_free(l->text);
        l->text = copy;
        l->static_txt = 0;
    }
    text_changed(obj);
}

void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second one needs its own copy. Formatting finishes
    // before the old text is freed, which lets arguments point into the label's present text.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if(n < 0)
        n = 0;
    char* buf = static_cast<char*>(lv_malloc(size_t(n) + 1));
    std::vsnprintf(buf, size_t(n) + 1, fmt, ap2);
    va_end(ap2);
    lv_label_t* l = L(obj);
    if(!l->static_txt)
        lv_free(l->text);
    l->text = buf;
    l->static_txt = 0;
    text_changed(obj);
}

// Keeps the caller's pointer without copying, so the buffer must outlive its use by the label.
// static_txt stops later setters and the destructor from freeing it.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* l = L(obj);
    if(!l->static_txt)
        lv_free(l->text);
    l->static_txt = 1;
    l->text = const_cast<char*>(text ? text : "");
    text_changed(obj);
}

// The mode decides whether lines wrap, so the measured size can change and a full layout is
// needed.
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t m) {
    L(obj)->long_mode = m;
    text_changed(obj);
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    L(obj)->recolor = en ? 1 : 0;
    text_changed(obj);
}

// Returns the full text even while a dotted version is displayed.
char* lv_label_get_text(const lv_obj_t* obj) {
    return L(obj)->text;
}
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return L(obj)->long_mode;
}
bool lv_label_get_recolor(const lv_obj_t* obj) {
    return L(obj)->recolor;
}

} // extern "C"
