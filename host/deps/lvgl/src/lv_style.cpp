// Styles, style resolution on objects and the style accessors.
#include "lv_internal.hpp"

#include <algorithm>

using lvh::data;
using lvh::ObjStyle;
using lvh::StyleEntry;
using lvh::StyleTable;

namespace {

// Stores style properties in heap tables hung off lv_style_t and works out which value an object
// uses for a property. An object keeps one list of style entries: its own local styles first, then
// added styles, newest first. A lookup walks that list, then for inherited properties the object's
// main part and its parents, and ends at class sizes or built-in defaults. The generated setters
// and getters all funnel into the generic property functions, and changes made through an object
// end in obj_style_changed, which requests layout and redraw. A style has to be initialised before
// use, because a null table pointer is what marks it as empty.
StyleTable* table(const lv_style_t* s) {
    return static_cast<StyleTable*>(s->values_and_props);
}

// The table is allocated on the first write, so a style that is only initialised owns no heap
// memory. From then on the style owns it until lv_style_reset.
StyleTable& table_get(lv_style_t* s) {
    if(!s->values_and_props)
        s->values_and_props = new StyleTable();
    return *table(s);
}

bool prop_inherits(lv_style_prop_t prop) {
    switch(prop) {
// Each row of the property table becomes one case that returns its inh column, so inheritance is
// decided in that table and not here.
#define INH_(NAME, name, type, kind, inh)                                                          \
    case LV_STYLE_##NAME:                                                                          \
        return inh;
        LV_STYLE_PROPS(INH_)
#undef INH_
        default:
            return false;
    }
}

// Picks the properties that need a new layout. One that is neither listed here nor inherited only
// causes a redraw when it changes, so a property that moves or resizes things has to be in this
// list.
bool style_affects_layout(lv_style_prop_t p) {
    switch(p) {
        case LV_STYLE_WIDTH:
        case LV_STYLE_MIN_WIDTH:
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_HEIGHT:
        case LV_STYLE_MIN_HEIGHT:
        case LV_STYLE_MAX_HEIGHT:
        case LV_STYLE_X:
        case LV_STYLE_Y:
        case LV_STYLE_ALIGN:
        case LV_STYLE_TRANSLATE_X:
        case LV_STYLE_TRANSLATE_Y:
        case LV_STYLE_PAD_TOP:
        case LV_STYLE_PAD_BOTTOM:
        case LV_STYLE_PAD_LEFT:
        case LV_STYLE_PAD_RIGHT:
        case LV_STYLE_PAD_ROW:
        case LV_STYLE_PAD_COLUMN:
        case LV_STYLE_MARGIN_TOP:
        case LV_STYLE_MARGIN_BOTTOM:
        case LV_STYLE_MARGIN_LEFT:
        case LV_STYLE_MARGIN_RIGHT:
        case LV_STYLE_BORDER_WIDTH:
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_LETTER_SPACE:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_LAYOUT:
        case LV_STYLE_FLEX_FLOW:
        case LV_STYLE_FLEX_MAIN_PLACE:
        case LV_STYLE_FLEX_CROSS_PLACE:
        case LV_STYLE_FLEX_TRACK_PLACE:
        case LV_STYLE_FLEX_GROW:
            return true;
        default:
            return false;
    }
}

// Resolve a property on one object; found=false when no style sets it.
bool get_prop_core(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop,
                   lv_style_value_t* out) {
    lv_state_t state = obj->state;
    // Starts below every real state, so that a style for the default state, whose value is 0,
    // still beats having no match at all.
    int32_t weight = -1;
    for(const ObjStyle& os : data(obj)->styles) {
        if(lv_obj_style_get_selector_part(os.selector) != part)
            continue;
        lv_state_t st = lv_obj_style_get_selector_state(os.selector);
        // Skips a style that asks for a state bit the object lacks. With object state 1 and style
        // state 3, 3 & ~1 leaves 2, so the style does not apply.
        if(st & ~state)
            continue;
        // The state's numeric value is its rank. With object state 3 and styles for states 0, 1
        // and 2 that all set the property, the one for 2 wins. Equal ranks keep the earlier entry,
        // which is why list order decides ties.
        if(int32_t(st) <= weight)
            continue;
        lv_style_value_t v;
        // The rank rises only when the style really holds the property, so a more specific style
        // without it does not hide a less specific one that has it.
        if(lv_style_get_prop(os.style, prop, &v) == LV_RESULT_OK) {
            if(st == state) { // best possible match
                *out = v;
                return true;
            }
            weight = int32_t(st);
            *out = v;
        }
    }
    return weight >= 0;
}

// Does nothing while refresh is switched off, and does not remember the change. The new value is
// still stored and will be found by the next lookup.
void obj_style_changed(lv_obj_t* obj, lv_style_prop_t prop) {
    if(!lvh::state().style_refresh)
        return;
    // Inherited properties count as layout changes too, since descendants can resolve their own
    // value through this object.
    if(prop == LV_STYLE_PROP_ANY || style_affects_layout(prop) || prop_inherits(prop)) {
        lv_obj_mark_layout_as_dirty(obj);
    }
    lv_obj_invalidate(obj);
}

} // namespace

extern "C" {

// Overwrites the table pointer without freeing it, so this is for a fresh style; one that already
// holds properties goes through lv_style_reset.
void lv_style_init(lv_style_t* style) {
    style->values_and_props = nullptr;
    style->has_group = 0;
    style->prop_cnt = 0;
}

// Deleting a null table is harmless and the pointer is cleared afterwards, so resetting twice
// works. Objects that refer to the style keep their entries and find it empty; they are not
// notified.
void lv_style_reset(lv_style_t* style) {
    delete table(style);
    lv_style_init(style);
}

// Keeps at most one entry per property by overwriting an existing one in place. Objects using the
// style are not told, so after editing a shared style the caller has to refresh them, for example
// with lv_obj_refresh_style.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    StyleTable& t = table_get(style);
    for(StyleEntry& e : t.entries) {
        if(e.prop == prop) {
            e.value = value;
            return;
        }
    }
    t.entries.push_back(StyleEntry{prop, value});
    style->prop_cnt = uint8_t(t.entries.size());
}

// Leaves *value untouched when the property is not set, so callers must check the result before
// reading it.
lv_result_t lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop,
                              lv_style_value_t* value) {
    StyleTable* t = table(style);
    if(!t)
        return LV_RESULT_INVALID;
    for(const StyleEntry& e : t->entries) {
        if(e.prop == prop) {
            *value = e.value;
            return LV_RESULT_OK;
        }
    }
    return LV_RESULT_INVALID;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    StyleTable* t = table(style);
    if(!t)
        return false;
    // lv_style_set_prop never stores a property twice, so erasing the first match removes it
    // completely.
    auto it = std::find_if(t->entries.begin(), t->entries.end(),
                           [&](const StyleEntry& e) { return e.prop == prop; });
    if(it == t->entries.end())
        return false;
    t->entries.erase(it);
    style->prop_cnt = uint8_t(t->entries.size());
    return true;
}

// Weak: null where the program links no such font.
extern "C" const lv_font_t HOST_LVGL_FONT_DEFAULT __attribute__((weak));

// Last resort of a lookup, used when neither a style nor a class size gives a value. Properties
// without a case here resolve to 0.
lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
    lv_style_value_t v{};
    switch(prop) {
        case LV_STYLE_BG_COLOR:
            v.color = lv_color_white();
            break;
        case LV_STYLE_BG_GRAD_COLOR:
        case LV_STYLE_BORDER_COLOR:
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_IMAGE_RECOLOR:
        case LV_STYLE_LINE_COLOR:
            v.color = lv_color_black();
            break;
        case LV_STYLE_OPA:
        case LV_STYLE_OPA_LAYERED:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_LINE_OPA:
            v.num = LV_OPA_COVER;
            break;
        case LV_STYLE_BG_GRAD_STOP:
            v.num = 255;
            break;
        case LV_STYLE_BORDER_SIDE:
            v.num = LV_BORDER_SIDE_FULL;
            break;
        // The largest coordinate acts as no limit; the zero from the default branch would clamp
        // every object to nothing.
        case LV_STYLE_MAX_WIDTH:
        case LV_STYLE_MAX_HEIGHT:
            v.num = LV_COORD_MAX;
            break;
        case LV_STYLE_TEXT_FONT:
            v.ptr = &HOST_LVGL_FONT_DEFAULT;
            break;
        default:
            v.num = 0;
            break;
    }
    return v;
}

// Stores the pointer, not a copy, so the caller must keep the style alive while the object refers
// to it. Adding the same style twice creates two entries.
void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    auto& v = data(obj)->styles;
    // After the local styles, before older added styles: newest wins ties.
    auto it = std::find_if(v.begin(), v.end(), [](const ObjStyle& s) { return !s.is_local; });
    v.insert(it, ObjStyle{const_cast<lv_style_t*>(style), selector, false});
    obj->style_cnt = uint16_t(std::min<size_t>(v.size(), 63));
    obj_style_changed(obj, LV_STYLE_PROP_ANY);
}

// A null style matches every style, and the ANY values do the same for part and state. Local
// styles are matched as well. All matches are removed, followed by a single change notification.
bool lv_obj_remove_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    auto& v = data(obj)->styles;
    bool removed = false;
    lv_state_t st = lv_obj_style_get_selector_state(selector);
    lv_part_t part = lv_obj_style_get_selector_part(selector);
    for(size_t i = 0; i < v.size();) {
        ObjStyle& s = v[i];
        bool state_ok = st == LV_STATE_ANY || lv_obj_style_get_selector_state(s.selector) == st;
        bool part_ok = part == LV_PART_ANY || lv_obj_style_get_selector_part(s.selector) == part;
        bool style_ok = style == nullptr || s.style == style;
        if(state_ok && part_ok && style_ok) {
            // Only local styles belong to the object, so only they are freed; added ones stay with
            // their caller. This must happen before the erase, which invalidates s.
            if(s.is_local) {
                lv_style_reset(s.style);
                delete s.style;
            }
            // Erasing moves the next entry into slot i, so the index advances only when nothing
            // was removed.
            v.erase(v.begin() + long(i));
            removed = true;
        } else {
            i++;
        }
    }
    if(removed)
        obj_style_changed(obj, LV_STYLE_PROP_ANY);
    return removed;
}

void lv_obj_remove_style_all(lv_obj_t* obj) {
    lv_obj_remove_style(obj, nullptr, LV_PART_ANY | LV_STATE_ANY);
}

// The part is ignored and the whole object is refreshed. Nothing happens while refresh is switched
// off.
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t, lv_style_prop_t prop) {
    obj_style_changed(obj, prop);
}
// Switching refresh back on does not replay changes made meanwhile, so objects altered in between
// need an explicit refresh.
void lv_obj_enable_style_refresh(bool en) {
    lvh::state().style_refresh = en;
}

// Each selector has at most one local style, shared by all properties set for it and created on
// first use.
void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    auto& v = data(obj)->styles;
    lv_style_t* local = nullptr;
    for(ObjStyle& s : v) {
        if(s.is_local && s.selector == selector) {
            local = s.style;
            break;
        }
    }
    if(!local) {
        local = new lv_style_t();
        lv_style_init(local);
        // Local styles must stay in front, both to win ties and because lv_obj_add_style inserts
        // at the first entry that is not local.
        v.insert(v.begin(), ObjStyle{local, selector, true});
    }
    lv_style_set_prop(local, prop, value);
    obj_style_changed(obj, prop);
}

// The local style stays in the list even when its last property goes; lookups then pass over it.
// The search can stop at the first match because a selector has only one local style.
bool lv_obj_remove_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop,
                                    lv_style_selector_t selector) {
    for(ObjStyle& s : data(obj)->styles) {
        if(s.is_local && s.selector == selector) {
            bool r = lv_style_remove_prop(s.style, prop);
            if(r)
                obj_style_changed(obj, prop);
            return r;
        }
    }
    return false;
}

// For an inherited property on the indicator part, the order is the object's indicator, the
// object's main part, then the main part of each ancestor. Other properties are tried on the
// object alone.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v{};
    bool inherit = prop_inherits(prop);
    const lv_obj_t* o = obj;
    while(o) {
        if(get_prop_core(o, part, prop, &v))
            return v;
        if(!inherit)
            break;
        // An inherited value comes from the own main part, then the parents'.
        if(part != LV_PART_MAIN) {
            part = LV_PART_MAIN;
            // Repeats the loop with the same object; moving on to the parent here would skip the
            // object's own main part.
            continue;
        }
        o = o->parent;
    }
    // Unstyled main part sizes come from the class of the object that was asked about. A class
    // value of 0 means not given, so the search continues in the base class: 0 in the class and
    // 100 in its base yields 100.
    if(part == LV_PART_MAIN && (prop == LV_STYLE_WIDTH || prop == LV_STYLE_HEIGHT)) {
        for(const lv_obj_class_t* c = obj->class_p; c; c = c->base_class) {
            int32_t d = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            if(d != 0) {
                v.num = d;
                return v;
            }
        }
        v.num = 0;
        return v;
    }
    return lv_style_prop_get_default(prop);
}

// Accessors from the property table.
#define VAL_num(type, value)                                                                       \
    ([&] {                                                                                         \
        lv_style_value_t v{};                                                                      \
        v.num = int32_t(value);                                                                    \
        return v;                                                                                  \
    }())
// The lambda is called on the spot, which lets a union member be filled and the result still be
// passed as one expression.
#define VAL_color(type, value)                                                                     \
    ([&] {                                                                                         \
        lv_style_value_t v{};                                                                      \
        v.color = (value);                                                                         \
        return v;                                                                                  \
    }())
#define VAL_ptr(type, value)                                                                       \
    ([&] {                                                                                         \
        lv_style_value_t v{};                                                                      \
        v.ptr = (value);                                                                           \
        return v;                                                                                  \
    }())
// The reverse of the VAL_ macros. The kind column is pasted into both names, so a new kind needs a
// VAL_ and a GET_ macro.
#define GET_num(type, v) ((type)(v).num)
#define GET_color(type, v) ((v).color)
#define GET_ptr(type, v) ((type)(v).ptr)

// Turns one table row into three functions: a setter for a style, a setter for an object's local
// style and a getter that resolves the value for an object's part.
#define ACCESSORS_(NAME, name, type, kind, inh)                                                    \
    void lv_style_set_##name(lv_style_t* style, type value) {                                      \
        lv_style_set_prop(style, LV_STYLE_##NAME, VAL_##kind(type, value));                        \
    }                                                                                              \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {        \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##NAME, VAL_##kind(type, value), selector);      \
    }                                                                                              \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                            \
        lv_style_value_t v = lv_obj_get_style_prop(obj, part, LV_STYLE_##NAME);                    \
        return GET_##kind(type, v);                                                                \
    }
LV_STYLE_PROPS(ACCESSORS_)
#undef ACCESSORS_

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
// The four sides are separate properties, so this notifies the object four times, whereas
// lv_style_set_pad_all notifies nobody.
void lv_obj_set_style_pad_all(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(o, v, sel);
    lv_obj_set_style_pad_right(o, v, sel);
    lv_obj_set_style_pad_top(o, v, sel);
    lv_obj_set_style_pad_bottom(o, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(o, v, sel);
    lv_obj_set_style_pad_right(o, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_top(o, v, sel);
    lv_obj_set_style_pad_bottom(o, v, sel);
}
void lv_obj_set_style_margin_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_margin_top(o, v, sel);
    lv_obj_set_style_margin_bottom(o, v, sel);
}

// Distance from the outer edge to the content on one side. The border counts only if it is drawn
// on that side: padding 10 and border 2 give 12 with the side enabled, 10 without it.
static int32_t space(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t pad,
                     lv_border_side_t side) {
    int32_t p = lv_obj_get_style_prop(obj, part, pad).num;
    int32_t bw = lv_obj_get_style_border_width(obj, part);
    int32_t bs = lv_obj_get_style_border_side(obj, part);
    return (bs & side) ? p + bw : p;
}
int32_t lv_obj_get_style_space_left(const lv_obj_t* o, lv_part_t p) {
    return space(o, p, LV_STYLE_PAD_LEFT, LV_BORDER_SIDE_LEFT);
}
int32_t lv_obj_get_style_space_right(const lv_obj_t* o, lv_part_t p) {
    return space(o, p, LV_STYLE_PAD_RIGHT, LV_BORDER_SIDE_RIGHT);
}
int32_t lv_obj_get_style_space_top(const lv_obj_t* o, lv_part_t p) {
    return space(o, p, LV_STYLE_PAD_TOP, LV_BORDER_SIDE_TOP);
}
int32_t lv_obj_get_style_space_bottom(const lv_obj_t* o, lv_part_t p) {
    return space(o, p, LV_STYLE_PAD_BOTTOM, LV_BORDER_SIDE_BOTTOM);
}

} // extern "C"
