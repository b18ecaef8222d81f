/*
 * Draws two columns, each a small title over a large duration, and lights them up in turn. The
 * constructor builds the labels and starts one LVGL animation per column, so the sequence is timed
 * from creation, and overview_label_set_intervals only fills in the numbers. Both animations have
 * the widget itself as their variable, which is how the destructor finds them.
 */
#include "overview_label.h"

#include "vorn_widgets_i.h"
#include "vorn_widgets_math.h"

#include "core/check.h"
#include "gui_modules/flex_layout.h"

namespace {

constexpr uint32_t kGrey = 0x3F444D;
// This array and the titles are indexed by OverviewLabelColumnIdx, so their entries must keep the
// enum's order.
constexpr uint32_t kColumnColors[OverviewLabelColumnIdxMax] = {0xFF0000, 0x13F562};
constexpr const char* kColumnTitles[OverviewLabelColumnIdxMax] = {"WORK", "REST"};

OverviewLabel* overview_label_checked(OverviewLabel* label) {
    mivo_check(label != nullptr);
    return label;
}

struct ColumnRef {
    OverviewLabelColumn* column;
    OverviewLabelColumnIdx idx;
};

// value is the share of the bright colour, from 0 to 255. At 0 both labels are kGrey; at 255 the
// title has its column's colour and the number is white.
void overview_label_apply(OverviewLabelColumn* column, OverviewLabelColumnIdx idx, int32_t value) {
    const auto mix = static_cast<uint8_t>(value);
    lv_obj_set_style_text_color(
        &label_get_base(column->top_label)->obj,
        lv_color_mix(lv_color_hex(kColumnColors[idx]), lv_color_hex(kGrey), mix), LV_PART_MAIN);
    lv_obj_set_style_text_color(&label_get_base(column->bottom_label)->obj,
                                lv_color_mix(lv_color_white(), lv_color_hex(kGrey), mix),
                                LV_PART_MAIN);
}

// LVGL passes a step callback only the variable and the value, so the column is fixed as a
// template argument. This also gives each column its own function: LVGL does not let two
// animations with the same variable and callback run side by side, so a shared one would lose a
// column.
template <OverviewLabelColumnIdx Idx> void overview_label_anim_step(void* var, int32_t value) {
    auto* label = static_cast<OverviewLabel*>(var);
    overview_label_apply(&label->columns[Idx], Idx, value);
}

void overview_label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* label = reinterpret_cast<OverviewLabel*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for(uint32_t i = 0; i < OverviewLabelColumnIdxMax; i++) {
        FlexLayout* layout = flex_layout_alloc(&label->base, LV_FLEX_FLOW_COLUMN);
        flex_layout_set_spacing(layout, 1);
        Widget* column = flex_layout_get_base(layout);
        widget_set_size(column, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        // Equal grow values share the row's width between the columns, whatever the length of
        // their texts.
        lv_obj_set_flex_grow(&column->obj, 1);
        // Moves the drawn column down one pixel without changing the layout around it.
        lv_obj_set_style_translate_y(&column->obj, 1, LV_PART_MAIN);
        OverviewLabelColumn& c = label->columns[i];
        c.top_label = label_alloc(column);
        label_set_text_font_size(c.top_label, LabelFontSizeSmall);
        label_set_text(c.top_label, kColumnTitles[i]);
        c.bottom_label = label_alloc(column);
        label_set_text_font_size(c.bottom_label, LabelFontSizeLarge);
    }

    lv_anim_exec_xcb_t steps[OverviewLabelColumnIdxMax] = {
        overview_label_anim_step<OverviewLabelColumnIdxWork>,
        overview_label_anim_step<OverviewLabelColumnIdxRest>};
    for(uint32_t i = 0; i < OverviewLabelColumnIdxMax; i++) {
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, label);
        lv_anim_set_exec_cb(&a, steps[i]);
        lv_anim_set_values(&a, 0, 255);
        // Column i waits i * 1000 ms, brightens for 250 ms, stays lit for 750 ms and fades for 250
        // ms. WORK is fully lit from 250 to 1000 ms, and REST starts to brighten at 1000 ms, just
        // as WORK starts to fade.
        lv_anim_set_delay(&a, i * 1000);
        lv_anim_set_duration(&a, 250);
        lv_anim_set_playback_delay(&a, 750);
        lv_anim_set_playback_duration(&a, 250);
        // One run includes the way back, so each column ends grey again.
        lv_anim_set_repeat_count(&a, 1);
        // Both columns start grey, before their turn comes.
        lv_anim_set_early_apply(&a, true);
        lv_anim_start(&a);
    }
}

void overview_label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // A null callback matches every animation of the variable, so one call stops both columns. obj
    // is the same address that the constructor passed as label.
    lv_anim_delete(obj, nullptr);
}

} // namespace

extern "C" {

const lv_obj_class_t overview_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = overview_label_constructor,
    .destructor_cb = overview_label_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-overview-label",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(OverviewLabel),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

OverviewLabel* overview_label_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&overview_label_lvgl_class, &parent->obj);
    // The animations are started in here, so the numbers should be set soon after; until
    // overview_label_set_intervals runs, this class has given them no text.
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<OverviewLabel*>(obj);
}

void overview_label_free(OverviewLabel* label) {
    lv_obj_delete(&overview_label_checked(label)->base.obj);
}

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn) {
    overview_label_checked(label);
    // Listed in enum order, to match the columns.
    const uint32_t minutes[OverviewLabelColumnIdxMax] = {work_mn, rest_mn};
    for(uint32_t i = 0; i < OverviewLabelColumnIdxMax; i++) {
        char text[16];
        overview_label_format_minutes(minutes[i], text, sizeof(text));
        label_set_text(label->columns[i].bottom_label, text);
    }
}

} // extern "C"
