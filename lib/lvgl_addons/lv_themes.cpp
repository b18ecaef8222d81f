// The themes of both displays. Each new object is matched against a class
// table exactly (no inheritance) and gets the styles of the first row.
#include "lv_themes.h"

#include <cstddef>
#include <initializer_list>

#include "core/check.h"
#include "lv_fonts.h"

// Widget-module classes. They are referenced weakly: a module that is not
// linked into the image has no objects to style, and its row never matches.
#define LV_THEME_WIDGET_CLASSES(X)                                                                 \
    X(widget_lvgl_class)                                                                           \
    X(label_lvgl_class)                                                                            \
    X(menu_lvgl_class)                                                                             \
    X(menu_item_lvgl_class)                                                                        \
    X(menu_icon_lvgl_class)                                                                        \
    X(menu_sublabel_lvgl_class)                                                                    \
    X(menu_arrow_lvgl_class)                                                                       \
    X(submenu_lvgl_class)                                                                          \
    X(submenu_item_lvgl_class)                                                                     \
    X(submenu_cursor_lvgl_class)                                                                   \
    X(var_item_list_lvgl_class)                                                                    \
    X(var_item_lvgl_class)                                                                         \
    X(var_item_editor_lvgl_class)                                                                  \
    X(var_item_cursor_lvgl_class)                                                                  \
    X(var_item_arrow_lvgl_class)                                                                   \
    X(progress_bar_lvgl_class)                                                                     \
    X(progress_bar_fill_lvgl_class)                                                                \
    X(timer_card_lvgl_class)                                                                       \
    X(timer_label_lvgl_class)                                                                      \
    X(title_card_lvgl_class)                                                                       \
    X(anim_title_card_lvgl_class)                                                                  \
    X(title_card_label_lvgl_class)                                                                 \
    X(qr_code_card_lvgl_class)                                                                     \
    X(slider_view_lvgl_class)                                                                      \
    X(slider_view_bar_lvgl_class)                                                                  \
    X(slider_view_image_lvgl_class)                                                                \
    X(slider_view_text_container_lvgl_class)                                                       \
    X(slider_view_arrow_label_lvgl_class)                                                          \
    X(status_view_lvgl_class)                                                                      \
    X(status_view_icon_lvgl_class)                                                                 \
    X(status_view_header_lvgl_class)                                                               \
    X(status_view_additional_text_lvgl_class)                                                      \
    X(countdown_lvgl_class)

// A weak symbol with no definition links without error and its address is null at run time. The
// row tables below take these addresses, so a null cls is how theme_compact recognises a module
// that is absent.
#define LV_THEME_DECLARE_WEAK(name) extern const lv_obj_class_t name __attribute__((weak));
extern "C" {
// The declarations expand inside extern "C" so that the names match the C symbols of the widget
// modules. A class that gets a row below but is left out of the list would not have this weak
// declaration.
LV_THEME_WIDGET_CLASSES(LV_THEME_DECLARE_WEAK)
}

namespace {

// One set of styles serves both themes, and each theme fills only those its own rows use: the back
// theme leaves margin_right and timer_label empty, the front theme leaves inverted and timer_card
// empty. Every member must be an lv_style_t, because theme_alloc initialises the struct as a plain
// array of them. A new style added here is initialised without further work.
struct ThemeStyles {
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t disabled;
    lv_style_t inverted;
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_sublabel;
    lv_style_t menu_arrow;
    lv_style_t submenu;
    lv_style_t submenu_item;
    lv_style_t submenu_cursor;
    lv_style_t var_item;
    lv_style_t var_item_editor;
    lv_style_t timer_card;
    lv_style_t timer_label;
    lv_style_t margin_right;
    lv_style_t title_card;
    lv_style_t title_card_label;
    lv_style_t qr_code_card;
    lv_style_t slider_view;
    lv_style_t slider_view_bar;
    lv_style_t slider_view_image;
    lv_style_t slider_view_text_container;
    lv_style_t progress_bar;
    lv_style_t progress_bar_fill;
    lv_style_t status_view_icon;
    lv_style_t status_view_header;
    lv_style_t status_view_additional_text;
};

// The theme object: LVGL's record first, so the theme pointer is the object.
struct Theme {
    // Must stay the first member. LVGL passes this record to the apply callbacks, and they cast
    // its address straight back to Theme.
    lv_theme_t base;
    ThemeStyles styles;
};

using StyleRef = lv_style_t ThemeStyles::*;

// One step of a row: add a style with a selector, or (style null) set the
// vertical scroll snap to centre.
struct Step {
    // A pointer to member, so one row table can name a style without knowing the Theme object; it
    // is resolved against the theme at apply time. Null differs from &ThemeStyles::screen even
    // though screen is the first member, so the screen style cannot be mistaken for the snap step.
    StyleRef style;
    lv_style_selector_t selector;
};

// The selector is not read for this step, because theme_apply_rows takes the snap branch as soon
// as it sees the null style.
constexpr Step snap_center{nullptr, 0};

// Steps run in array order and the order matters. When two styles set the same property for the
// same part and state, LVGL uses the one added last. The back var_item_editor row relies on this:
// var_item sets a column gap of 3, then var_item_editor replaces it with 4.
struct Row {
    const lv_obj_class_t* cls; // null: any object without a parent
    // Five is the limit that row() checks at compile time; raise both together.
    Step steps[5];
    size_t count;
};

// A style added with the default state holds in every state until a style for a more specific
// state sets the same property. The rows are built on this: Main gives the resting look and the
// state selectors override single properties of it, whichever was added first.
constexpr lv_style_selector_t Main = LV_PART_MAIN | LV_STATE_DEFAULT;
constexpr lv_style_selector_t Focused = LV_PART_MAIN | LV_STATE_FOCUSED;
constexpr lv_style_selector_t Edited = LV_PART_MAIN | LV_STATE_EDITED;
constexpr lv_style_selector_t Disabled = LV_PART_MAIN | LV_STATE_DISABLED;
constexpr lv_style_selector_t Scrollbar = LV_PART_SCROLLBAR | LV_STATE_DEFAULT;
// For lv_bar this part is the filled portion of the bar, so the lv_bar rows style it apart from
// the background.
constexpr lv_style_selector_t Indicator = LV_PART_INDICATOR | LV_STATE_DEFAULT;

// Shortens the tables only; it is undefined again after the two apply callbacks.
#define S(name) &ThemeStyles::name

// N is deduced from the braced list, so the count cannot drift from the steps written in the
// table. The unused tail of steps stays zeroed and is not visited, because theme_apply_rows stops
// at count.
template <size_t N> Row row(const lv_obj_class_t* cls, const Step (&steps)[N]) {
    static_assert(N <= 5);
    Row r{cls, {}, N};
    for(size_t i = 0; i < N; i++)
        r.steps[i] = steps[i];
    return r;
}
// A separate overload is needed because an array of zero steps cannot be deduced. Such a row adds
// nothing, the same result as no row at all, but records that the class is left unstyled on
// purpose by this table.
Row row(const lv_obj_class_t* cls) {
    return Row{cls, {}, 0};
}

// Styles are added by reference to the members of theme, so the theme has to outlive every object
// it was applied to.
void theme_apply_rows(const Row* rows, size_t count, Theme* theme, lv_obj_t* obj) {
    // This is the object's own class, and it is compared by address. A class derived from
    // lv_obj_class therefore does not pick up the lv_obj_class row, and a class with no row, such
    // as a plain lv_label, gets no theme styles and shows the text properties inherited from its
    // parent.
    const lv_obj_class_t* cls = lv_obj_get_class(obj);
    bool is_screen = lv_obj_get_parent(obj) == nullptr;
    for(size_t i = 0; i < count; i++) {
        const Row& r = rows[i];
        // Parentless objects match only the null row and all others only a class row. A screen
        // made with lv_obj_create(NULL) has class lv_obj_class, yet it gets the screen styles; the
        // same class created inside a parent gets normal and scrollbar.
        bool match = r.cls == nullptr ? is_screen : (!is_screen && r.cls == cls);
        if(!match)
            continue;
        for(size_t s = 0; s < r.count; s++) {
            const Step& step = r.steps[s];
            // The null test must come before the member access below, since a null pointer to
            // member cannot be applied to the styles.
            if(step.style == nullptr)
                lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
            else
                lv_obj_add_style(obj, &(theme->styles.*step.style), step.selector);
        }
        // Ends the search at the first match, so a second row for the same class would have no
        // effect.
        return;
    }
}

// Rows of classes that are not linked have a null class and are skipped
// before they could be taken for the screen row.
size_t theme_compact(Row* rows, size_t count) {
    // Compacts in place and keeps the order. The write index never passes the read index, so no
    // row is overwritten before it is read. With rows screen, A, null, B the result is screen, A,
    // B and the return value is 3. The table must hold at least the screen row; entries beyond the
    // returned count are leftovers and must not be used.
    size_t out = 1; // the screen row stays first
    for(size_t i = 1; i < count; i++)
        if(rows[i].cls)
            rows[out++] = rows[i];
    return out;
}

// Focus on this display is shown by inversion: a menu item has normal and menu_item at rest, and
// inverted turns it black on white while focused. Sublabels and menu arrows are transparent at
// rest and appear only with the focused state. The var_item_arrow row adds menu_arrow twice
// because normal, added for the disabled state, also sets a font that would outrank menu_arrow's
// font from Main; repeating menu_arrow under Disabled, after normal, keeps the small font.
void theme_back_apply(lv_theme_t* th, lv_obj_t* obj) {
    // Built on the first call and kept, since the callback runs for each new object. It holds
    // member pointers and class addresses but no theme data, so it does not depend on which Theme
    // is passed in.
    static Row rows[] = {
        row(nullptr, {{S(screen), Main}, {S(scrollbar), Scrollbar}}),
        row(&lv_obj_class, {{S(normal), Main}, {S(scrollbar), Scrollbar}}),
        row(&lv_bar_class, {{S(normal), Main}, {S(focused), Indicator}}),
        row(&widget_lvgl_class, {{S(normal), Main}, {S(scrollbar), Scrollbar}}),
        row(&label_lvgl_class, {{S(focused), Main}, {S(scrollbar), Scrollbar}}),
        row(&menu_lvgl_class, {{S(menu), Main}, {S(scrollbar), Scrollbar}}),
        row(&menu_item_lvgl_class,
            {{S(normal), Main}, {S(inverted), Focused}, {S(menu_item), Main}}),
        row(&menu_icon_lvgl_class, {{S(menu_icon), Main}, {S(inverted), Focused}}),
        row(&menu_sublabel_lvgl_class, {{S(transparent), Main}, {S(inverted), Focused}}),
        row(&menu_arrow_lvgl_class,
            {{S(menu_arrow), Main}, {S(transparent), Main}, {S(inverted), Focused}}),
        row(&submenu_lvgl_class, {{S(menu), Main}, {S(scrollbar), Scrollbar}}),
        row(&submenu_item_lvgl_class,
            {{S(normal), Main}, {S(inverted), Focused}, {S(submenu_item), Main}}),
        row(&submenu_cursor_lvgl_class, {{S(submenu_cursor), Main}}),
        row(&var_item_list_lvgl_class, {{S(menu), Main}, {S(scrollbar), Scrollbar}}),
        row(&var_item_lvgl_class, {{S(normal), Main}, {S(inverted), Focused}, {S(var_item), Main}}),
        row(&var_item_editor_lvgl_class,
            {{S(var_item), Main}, {S(var_item_editor), Main}, {S(inverted), Edited}}),
        row(&var_item_cursor_lvgl_class, {{S(submenu_cursor), Main}}),
        row(&var_item_arrow_lvgl_class,
            {{S(normal), Disabled}, {S(menu_arrow), Main}, {S(menu_arrow), Disabled}}),
        row(&progress_bar_lvgl_class, {{S(progress_bar), Main}}),
        row(&progress_bar_fill_lvgl_class, {{S(progress_bar_fill), Main}}),
        row(&timer_card_lvgl_class, {{S(timer_card), Main}}),
        row(&timer_label_lvgl_class),
        row(&title_card_lvgl_class, {{S(title_card), Main}}),
        row(&anim_title_card_lvgl_class),
        row(&title_card_label_lvgl_class, {{S(title_card_label), Main}}),
        row(&qr_code_card_lvgl_class, {{S(qr_code_card), Main}}),
        row(&slider_view_lvgl_class, {{S(slider_view), Main}}),
        row(&slider_view_bar_lvgl_class, {{S(slider_view_bar), Main}}),
        row(&slider_view_image_lvgl_class),
        row(&slider_view_text_container_lvgl_class, {{S(slider_view_text_container), Main}}),
        row(&slider_view_arrow_label_lvgl_class, {{S(disabled), Disabled}}),
        row(&status_view_lvgl_class, {{S(normal), Main}}),
        row(&status_view_icon_lvgl_class, {{S(status_view_icon), Main}}),
        row(&status_view_header_lvgl_class, {{S(status_view_header), Main}}),
        row(&status_view_additional_text_lvgl_class, {{S(status_view_additional_text), Main}}),
        row(&countdown_lvgl_class, {{S(focused), Main}, {S(scrollbar), Scrollbar}}),
    };
    // Declared after rows so that it is initialised after them. Being static, it compacts the
    // table once, and later calls only read the shortened table.
    static const size_t count = theme_compact(rows, sizeof(rows) / sizeof(rows[0]));
    theme_apply_rows(rows, count, reinterpret_cast<Theme*>(th), obj);
}

// Focus on this display is shown by brightness instead of inversion: focused turns text white and
// no row uses inverted. Menu icons and sublabels are transparent at rest and become visible when
// focused. The var_item_cursor row is hidden at rest, white when focused and grey when edited;
// edited outranks focused in LVGL, so with both states it is grey, while the editor turns white in
// the edited state.
void theme_front_apply(lv_theme_t* th, lv_obj_t* obj) {
    static Row rows[] = {
        row(nullptr, {{S(screen), Main}, {S(scrollbar), Scrollbar}}),
        row(&lv_obj_class, {{S(normal), Main}, {S(scrollbar), Scrollbar}}),
        row(&lv_bar_class, {{S(normal), Main}, {S(focused), Indicator}}),
        row(&widget_lvgl_class, {{S(normal), Main}}),
        row(&label_lvgl_class, {{S(focused), Main}}),
        row(&menu_lvgl_class, {snap_center}),
        row(&menu_item_lvgl_class,
            {{S(normal), Main}, {S(menu_item), Main}, {S(focused), Focused}}),
        row(&menu_icon_lvgl_class, {{S(menu_icon), Focused},
                                    {S(transparent), Main},
                                    {S(margin_right), Main},
                                    {S(margin_right), Focused}}),
        row(&menu_sublabel_lvgl_class,
            {{S(menu_sublabel), Main}, {S(transparent), Main}, {S(focused), Focused}}),
        row(&menu_arrow_lvgl_class,
            {{S(menu_arrow), Main}, {S(transparent), Main}, {S(focused), Focused}}),
        row(&submenu_lvgl_class,
            {snap_center, {S(normal), Main}, {S(submenu), Main}, {S(scrollbar), Scrollbar}}),
        row(&submenu_item_lvgl_class, {{S(focused), Focused}}),
        row(&submenu_cursor_lvgl_class,
            {{S(transparent), Main}, {S(focused), Focused}, {S(submenu_cursor), Main}}),
        row(&var_item_list_lvgl_class, {snap_center, {S(normal), Main}, {S(scrollbar), Scrollbar}}),
        row(&var_item_lvgl_class, {{S(normal), Main}, {S(focused), Focused}}),
        row(&var_item_editor_lvgl_class,
            {{S(normal), Main}, {S(focused), Edited}, {S(var_item_editor), Main}}),
        row(&var_item_cursor_lvgl_class, {{S(transparent), Main},
                                          {S(normal), Edited},
                                          {S(focused), Focused},
                                          {S(submenu_cursor), Main}}),
        row(&var_item_arrow_lvgl_class, {{S(normal), Disabled}}),
        row(&progress_bar_lvgl_class, {{S(progress_bar), Main}}),
        row(&progress_bar_fill_lvgl_class, {{S(progress_bar_fill), Main}}),
        row(&timer_card_lvgl_class),
        row(&timer_label_lvgl_class, {{S(timer_label), Main}}),
        row(&title_card_lvgl_class, {{S(title_card), Main}}),
        row(&anim_title_card_lvgl_class, {{S(title_card), Main}}),
        row(&title_card_label_lvgl_class),
        row(&qr_code_card_lvgl_class),
        row(&slider_view_lvgl_class, {{S(slider_view), Main}}),
        row(&slider_view_bar_lvgl_class),
        row(&slider_view_image_lvgl_class, {{S(slider_view_image), Main}}),
        row(&slider_view_text_container_lvgl_class, {{S(slider_view_text_container), Main}}),
        row(&slider_view_arrow_label_lvgl_class, {{S(disabled), Disabled}}),
        row(&status_view_lvgl_class, {{S(normal), Main}}),
        row(&status_view_icon_lvgl_class, {{S(status_view_icon), Main}}),
        row(&status_view_header_lvgl_class, {{S(status_view_header), Main}}),
        row(&status_view_additional_text_lvgl_class, {{S(status_view_additional_text), Main}}),
        row(&countdown_lvgl_class, {{S(focused), Main}, {S(scrollbar), Scrollbar}}),
    };
    // Counted separately from the back table, because each callback owns its rows and compacts
    // them on its own first call.
    static const size_t count = theme_compact(rows, sizeof(rows) / sizeof(rows[0]));
    theme_apply_rows(rows, count, reinterpret_cast<Theme*>(th), obj);
}

#undef S

// Common start of both themes. It needs lv_init to have run, because the memory comes from LVGL's
// heap. The caller fills in the styles afterwards, and only then should the theme be set on the
// display.
Theme* theme_alloc(lv_display_t* display, lv_theme_apply_cb_t apply, const lv_font_t* small,
                   const lv_font_t* normal, const lv_font_t* large) {
    // Zeroing leaves the fields not set below empty, among them the parent theme, so no other
    // theme is applied before these rows.
    auto* theme = static_cast<Theme*>(lv_malloc_zeroed(sizeof(Theme)));
    theme->base.apply_cb = apply;
    theme->base.disp = display;
    theme->base.font_small = small;
    theme->base.font_normal = normal;
    theme->base.font_large = large;
    lv_style_t* all = reinterpret_cast<lv_style_t*>(&theme->styles);
    // The count comes from the struct size, so it follows added or removed members. Each style
    // must be initialised before any lv_style_set call, and those that a theme leaves empty must
    // be too, since a row may still add them.
    for(size_t i = 0; i < sizeof(ThemeStyles) / sizeof(lv_style_t); i++)
        lv_style_init(&all[i]);
    return theme;
}

// The opacity is set along with the colour so that a state style can bring back text that the
// transparent style hid in the default state. Colour alone would leave it invisible.
void style_text(lv_style_t* s, lv_opa_t opa, uint32_t color) {
    lv_style_set_text_opa(s, opa);
    lv_style_set_text_color(s, lv_color_hex(color));
}

// Both properties are needed for a visible fill, because LVGL backgrounds are fully transparent by
// default.
void style_bg(lv_style_t* s, lv_opa_t opa, uint32_t color) {
    lv_style_set_bg_opa(s, opa);
    lv_style_set_bg_color(s, lv_color_hex(color));
}

// The order is left, right, top, bottom, which differs from the clockwise order of CSS. For
// example, (3, 3, 2, 1) means 3 pixels at each side, 2 above and 1 below.
void style_pad(lv_style_t* s, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    lv_style_set_pad_left(s, left);
    lv_style_set_pad_right(s, right);
    lv_style_set_pad_top(s, top);
    lv_style_set_pad_bottom(s, bottom);
}

} // namespace

extern "C" {

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    Theme* theme = theme_alloc(display, theme_back_apply, &lv_font_tiny5_8, &lv_font_ark_regular_10,
                               &lv_font_ark_regular_10);
    ThemeStyles& st = theme->styles;

    // Only the background is set here; text colour and font come from normal on the objects
    // inside.
    style_bg(&st.screen, LV_OPA_COVER, 0x000000);

    // Text colour, opacity and font are inherited in LVGL, so setting them on a container also
    // covers labels inside it that set none themselves. The later styles rely on this and name
    // only what differs.
    style_text(&st.normal, LV_OPA_COVER, 0xAAAAAA);
    lv_style_set_text_font(&st.normal, theme->base.font_normal);

    style_text(&st.focused, LV_OPA_COVER, 0xFFFFFF);
    style_text(&st.disabled, LV_OPA_COVER, 0x444444);

    style_bg(&st.inverted, LV_OPA_COVER, 0xFFFFFF);
    style_text(&st.inverted, LV_OPA_COVER, 0x000000);
    // Only the colour changes here. For menu icons the recolour strength comes from menu_icon,
    // which stays active through Main, so a focused icon turns from grey to black against the
    // white fill.
    lv_style_set_image_recolor(&st.inverted, lv_color_hex(0x000000));

    // Opacity does not affect layout: a hidden label or arrow still takes its space, so nothing
    // shifts when focus reveals it. Image opacity is left alone here, so this style would not hide
    // an icon.
    lv_style_set_bg_opa(&st.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&st.transparent, LV_OPA_TRANSP);

    style_bg(&st.scrollbar, LV_OPA_COVER, 0xFFFFFF);
    lv_style_set_width(&st.scrollbar, 3);

    lv_style_set_pad_left(&st.menu, 2);
    lv_style_set_pad_top(&st.menu, 2);
    lv_style_set_pad_row(&st.menu, 2);
    // Wider than the left side so that rows stay clear of the scrollbar: 8 pixels less the
    // scrollbar width of 3 leaves a gap of 5.
    lv_style_set_pad_right(&st.menu, 8);

    style_pad(&st.menu_item, 3, 3, 2, 1);
    lv_style_set_radius(&st.menu_item, 4);
    // Takes effect only if the object uses a flex layout, which this style does not set.
    lv_style_set_flex_cross_place(&st.menu_item, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&st.menu_icon, 6);
    lv_style_set_image_recolor(&st.menu_icon, lv_color_hex(0xAAAAAA));
    // Recolouring has no effect at its default opacity of zero; full cover replaces the image
    // colours with the grey above.
    lv_style_set_image_recolor_opa(&st.menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&st.menu_arrow, 1);
    lv_style_set_pad_left(&st.menu_arrow, 1);
    lv_style_set_text_font(&st.menu_arrow, theme->base.font_small);

    // List entries of both kinds share one look. The padding and gap of 3 are matched by negative
    // margins in submenu_cursor and var_item_editor below, so change them together.
    for(lv_style_t* s : {&st.submenu_item, &st.var_item}) {
        style_pad(s, 3, 3, 2, 1);
        lv_style_set_pad_column(s, 3);
        lv_style_set_radius(s, 4);
    }

    lv_style_set_width(&st.submenu_cursor, 0);
    // In a flex row with the column gap of 3 used by submenu_item and var_item, a cursor 0 wide
    // with a margin of -3 takes no net space: 0 - 3 + 3 = 0. The next child then starts where it
    // would without a cursor.
    lv_style_set_margin_right(&st.submenu_cursor, -3);

    lv_style_set_pad_column(&st.var_item_editor, 4);
    // The four margins are the negated padding of var_item, which the editor row also adds: 3, 3,
    // 2 and 1. The padding thus leaves room around the editor's content for the inverted fill
    // without making it take more space in its parent.
    lv_style_set_margin_left(&st.var_item_editor, -3);
    lv_style_set_margin_right(&st.var_item_editor, -3);
    lv_style_set_margin_top(&st.var_item_editor, -2);
    lv_style_set_margin_bottom(&st.var_item_editor, -1);

    style_bg(&st.timer_card, LV_OPA_COVER, 0xFFFFFF);
    lv_style_set_pad_row(&st.timer_card, 8);
    lv_style_set_pad_top(&st.timer_card, 4);
    lv_style_set_pad_bottom(&st.timer_card, 4);
    // Translation is applied after layout, so the card moves down 2 pixels without pushing its
    // neighbours.
    lv_style_set_translate_y(&st.timer_card, 2);
    lv_style_set_radius(&st.timer_card, 4);

    lv_style_set_pad_column(&st.title_card, 6);
    // Set on the card and inherited by its labels, in place of the 10-pixel font of normal.
    lv_style_set_text_font(&st.title_card, &lv_font_ark_regular_20);

    lv_style_set_translate_y(&st.title_card_label, 2);

    lv_style_set_radius(&st.qr_code_card, 4);
    // Leaves a white border of 4 pixels between the content and the edge of the card.
    lv_style_set_pad_all(&st.qr_code_card, 4);
    style_bg(&st.qr_code_card, LV_OPA_COVER, 0xFFFFFF);

    lv_style_set_margin_right(&st.slider_view, 4);
    lv_style_set_pad_row(&st.slider_view, 6);
    lv_style_set_layout(&st.slider_view, LV_LAYOUT_FLEX);
    // The reversed column puts the last child at the top, and START packs the children against the
    // top edge. The flow and alignment values work only because the layout is set to flex as well.
    lv_style_set_flex_flow(&st.slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&st.slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&st.slider_view, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_left(&st.slider_view_bar, 4);
    lv_style_set_margin_right(&st.slider_view_bar, 4);
    // Shortens the row gap of slider_view above the bar from 6 to 4 pixels.
    lv_style_set_margin_top(&st.slider_view_bar, -2);
    lv_style_set_radius(&st.slider_view_bar, 4);
    lv_style_set_height(&st.slider_view_bar, 12);
    style_bg(&st.slider_view_bar, LV_OPA_COVER, 0x444444);

    lv_style_set_pad_column(&st.slider_view_text_container, 3);
    lv_style_set_text_font(&st.slider_view_text_container, theme->base.font_normal);

    // 51 of 255 is one fifth. No colour is set, so LVGL's default white is used, which gives a dim
    // track behind the solid white fill.
    lv_style_set_bg_opa(&st.progress_bar, 51);
    lv_style_set_radius(&st.progress_bar, 3);

    style_bg(&st.progress_bar_fill, LV_OPA_COVER, 0xFFFFFF);
    lv_style_set_radius(&st.progress_bar_fill, 3);

    lv_style_set_align(&st.status_view_icon, LV_ALIGN_CENTER);
    // Offsets count from the centre of the parent and negative is up. The icon at -15, the header
    // at 2 and the additional text at 15 therefore form a vertical stack without a flex layout.
    lv_style_set_y(&st.status_view_icon, -15);

    lv_style_set_align(&st.status_view_header, LV_ALIGN_CENTER);
    lv_style_set_y(&st.status_view_header, 2);
    // Only the colour is given; the font is inherited from normal, which the status_view row adds
    // to the container.
    lv_style_set_text_color(&st.status_view_header, lv_color_hex(0xFFFFFF));

    lv_style_set_align(&st.status_view_additional_text, LV_ALIGN_CENTER);
    lv_style_set_y(&st.status_view_additional_text, 15);
    lv_style_set_text_color(&st.status_view_additional_text, lv_color_hex(0xAAAAAA));

    // The caller gets the address of the first member, which is also the address of the Theme that
    // theme_back_apply casts back to.
    return &theme->base;
}

// The styles carry smaller gaps and fonts than in the back theme. Values here do not affect the
// other display, because each theme owns its own copy of ThemeStyles.
lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    Theme* theme = theme_alloc(display, theme_front_apply, &lv_font_tiny_6, &lv_font_tiny5_8,
                               &lv_font_ark_numerals_regular_10);
    ThemeStyles& st = theme->styles;

    style_bg(&st.screen, LV_OPA_COVER, 0x000000);

    style_text(&st.normal, LV_OPA_COVER, 0x666666);
    lv_style_set_text_font(&st.normal, theme->base.font_normal);

    style_text(&st.focused, LV_OPA_COVER, 0xFFFFFF);

    // Dims to about half (127 of 255) and keeps the colour, whereas the back theme switches to a
    // darker grey. Images are dimmed too.
    lv_style_set_text_opa(&st.disabled, 127);
    lv_style_set_image_opa(&st.disabled, 127);

    lv_style_set_bg_opa(&st.transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&st.transparent, LV_OPA_TRANSP);
    // Needed for menu icons, which use this style at rest; menu_icon sets the image opacity back
    // to full in the focused state.
    lv_style_set_image_opa(&st.transparent, LV_OPA_TRANSP);

    style_bg(&st.scrollbar, LV_OPA_COVER, 0xFFFFFF);
    // Rows on this display still add the scrollbar style, but a width of 0 leaves nothing to draw
    // and costs no pixels.
    lv_style_set_width(&st.scrollbar, 0);

    style_pad(&st.menu_item, 0, 0, 0, 0);
    lv_style_set_image_opa(&st.menu_icon, LV_OPA_COVER);
    // Caps the width at 26 pixels however long the text is.
    lv_style_set_max_width(&st.menu_sublabel, 26);
    lv_style_set_pad_left(&st.menu_arrow, 1);
    lv_style_set_pad_row(&st.submenu, 1);
    lv_style_set_pad_left(&st.submenu_cursor, 2);
    lv_style_set_pad_right(&st.submenu_cursor, 1);
    lv_style_set_pad_column(&st.var_item_editor, 2);

    lv_style_set_pad_row(&st.timer_label, 1);
    lv_style_set_text_color(&st.timer_label, lv_color_hex(0xFFFFFF));

    // A separate style so that the menu_icon row can add the spacing in the default state, where
    // menu_icon itself is not used.
    lv_style_set_margin_right(&st.margin_right, 2);

    // Shared by the title_card and anim_title_card rows of this theme.
    lv_style_set_pad_column(&st.title_card, 2);
    lv_style_set_text_font(&st.title_card, &lv_font_ark_regular_10);

    lv_style_set_pad_all(&st.slider_view, 1);

    // The front slider_view style sets only padding and no flex layout, so the image and the text
    // container are placed by alignment: image at the left, text at the right, each moved 1 pixel
    // inward.
    lv_style_set_align(&st.slider_view_image, LV_ALIGN_LEFT_MID);
    lv_style_set_translate_x(&st.slider_view_image, 1);
    lv_style_set_translate_y(&st.slider_view_image, -1);

    lv_style_set_pad_column(&st.slider_view_text_container, 3);
    lv_style_set_align(&st.slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&st.slider_view_text_container, -1);
    lv_style_set_text_font(&st.slider_view_text_container, &lv_font_ark_regular_10);

    style_bg(&st.progress_bar, LV_OPA_COVER, 0x333333);

    style_bg(&st.progress_bar_fill, LV_OPA_COVER, 0x104224);
    // The gradient runs from the background colour at the left edge, a dark green, to this
    // brighter green at the right edge.
    lv_style_set_bg_grad_color(&st.progress_bar_fill, lv_color_hex(0x16A34A));
    lv_style_set_bg_grad_dir(&st.progress_bar_fill, LV_GRAD_DIR_HOR);

    lv_style_set_align(&st.status_view_icon, LV_ALIGN_LEFT_MID);

    lv_style_set_align(&st.status_view_header, LV_ALIGN_LEFT_MID);
    // Moves the text 10 pixels in from the left edge, where the icon is aligned.
    lv_style_set_x(&st.status_view_header, 10);
    lv_style_set_text_color(&st.status_view_header, lv_color_hex(0xFFFFFF));

    lv_style_set_align(&st.status_view_additional_text, LV_ALIGN_LEFT_MID);
    lv_style_set_x(&st.status_view_additional_text, 10);
    lv_style_set_text_color(&st.status_view_additional_text, lv_color_hex(0x666666));

    return &theme->base;
}

} // extern "C"
