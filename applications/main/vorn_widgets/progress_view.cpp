/*
 * Shows the progress of a sequence as a line of text over a thin row of bars. The row is a flex
 * layout, so widening the done bar pushes the slider and the next bar along without positioning
 * them. progress_view_set_progress measures the row, stores the start and end of the movement in
 * the view and starts the grow animation, whose steps read them back to work out the widths. A
 * second animation blinks the next bar while anything is left to do.
 */
#include "progress_view.h"

#include "vorn_widgets_i.h"
#include "vorn_widgets_math.h"

#include "core/check.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/image.h"

namespace {

constexpr const char* kTickImage = "/ext/apps_assets/vorn/images/tick_red_6x5.bin";

ProgressView* progress_view_checked(ProgressView* view) {
    mivo_check(view != nullptr);
    return view;
}

lv_obj_t* progress_view_bar(lv_obj_t* parent, int32_t width, int32_t height, uint32_t color) {
    lv_obj_t* bar = lv_obj_create(parent);
    lv_obj_remove_flag(bar, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(bar, width, height);
    lv_obj_set_style_bg_color(bar, lv_color_hex(color), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_MAIN);
    return bar;
}

void progress_view_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* view = reinterpret_cast<ProgressView*>(obj);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_left(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);

    FlexLayout* top_layout = flex_layout_alloc(&view->base, LV_FLEX_FLOW_ROW);
    flex_layout_set_spacing(top_layout, 2);
    Widget* top = flex_layout_get_base(top_layout);
    widget_set_size(top, LV_PCT(100), LV_SIZE_CONTENT);
    lv_obj_set_flex_align(&top->obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER,
                          LV_FLEX_ALIGN_CENTER);
    Label* done = label_alloc(top);
    label_set_text_color(done, vorn_widgets_white);
    label_set_text(done, "DONE");
    // The title takes all the spare width, which pushes the tick and the count to the right edge.
    flex_layout_set_child_widget_grow(top_layout, label_get_base(done), 1);
    Image* tick = image_alloc(top);
    image_set_source(tick, kTickImage);
    view->progress_label = label_alloc(top);
    label_set_text_color(view->progress_label, vorn_widgets_white);
    label_set_font(view->progress_label, GuiFontSomybmp7);
    lv_obj_set_style_margin_right(&label_get_base(view->progress_label)->obj, -1, LV_PART_MAIN);

    lv_obj_t* row = lv_obj_create(obj);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(row, LV_PCT(100), 6);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    // Creation order is the order from left to right: done bar, slider, next bar, filler. The done
    // bar and the next bar have no width until the grow animation sets one.
    view->done_bar = progress_view_bar(row, 0, 4, 0x910000);
    lv_obj_set_style_bg_grad_color(view->done_bar, lv_color_hex(0xFF2020), LV_PART_MAIN);
    // The gradient spans the bar's current width, so its bright end stays next to the slider as
    // the bar grows.
    lv_obj_set_style_bg_grad_dir(view->done_bar, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    view->slider = progress_view_bar(row, 1, LV_PCT(100), 0xFF7778);
    view->next_bar = progress_view_bar(row, 0, 4, 0x6F6F6F);
    lv_obj_t* filler = progress_view_bar(row, 0, 4, 0x333333);
    // The filler takes whatever width the others leave and shrinks by itself as they grow, so the
    // view keeps no pointer to it.
    lv_obj_set_flex_grow(filler, 1);
}

// The row is the second child; its width is known after a layout update.
int32_t progress_view_row_width(ProgressView* view) {
    lv_obj_t* row = lv_obj_get_parent(view->done_bar);
    lv_obj_update_layout(&view->base.obj);
    return lv_obj_get_width(row);
}

// The callback receives only the current value, so the ends of the movement come from the view.
// The row's width is read again at each step, while the ends stay as progress_view_set_progress
// computed them.
void progress_view_grow_step(void* var, int32_t value) {
    auto* view = static_cast<ProgressView*>(var);
    const int32_t w = lv_obj_get_width(lv_obj_get_parent(view->done_bar));
    const ProgressViewBars bars =
        progress_view_bars(w, ProgressViewGrow{view->grow_start, view->grow_end}, value);
    lv_obj_set_width(view->done_bar, bars.done_width);
    // When set_next is false the next bar keeps the width it last had.
    if(bars.set_next)
        lv_obj_set_width(view->next_bar, bars.next_width);
}

// value 0 gives 0x333333, the filler's colour, so at its darkest the bar merges with the filler
// beside it. 255 gives the full 0x6F6F6F.
void progress_view_blink_step(void* var, int32_t value) {
    auto* bar = static_cast<lv_obj_t*>(var);
    lv_obj_set_style_bg_color(
        bar,
        lv_color_mix(lv_color_hex(0x6F6F6F), lv_color_hex(0x333333), static_cast<uint8_t>(value)),
        LV_PART_MAIN);
}

} // namespace

extern "C" {

const lv_obj_class_t progress_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_view_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-progress-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(ProgressView),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

ProgressView* progress_view_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_view_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<ProgressView*>(obj);
}

void progress_view_free(ProgressView* view) {
    lv_obj_delete(&progress_view_checked(view)->base.obj);
}

void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total) {
    progress_view_checked(view);
    // Keeps a zero total, or a share above the whole, away from the width calculation below.
    mivo_check(total > 0 && done <= total);
    // The casts match %lu on platforms where uint32_t is not unsigned long.
    label_set_text_fmt(view->progress_label, "%lu/%lu", static_cast<unsigned long>(done),
                       static_cast<unsigned long>(total));
    // Measured first, because both ends of the movement depend on the row's width.
    const int32_t w = progress_view_row_width(view);
    const ProgressViewGrow grow = progress_view_grow(w, done, total);
    view->grow_start = grow.start;
    view->grow_end = grow.end;

    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, view);
    // A later call uses the same variable and callback, so LVGL lets its grow animation replace
    // this one instead of running both on the same widths.
    lv_anim_set_exec_cb(&a, progress_view_grow_step);
    lv_anim_set_values(&a, grow.start, grow.end);
    lv_anim_set_delay(&a, 500);
    lv_anim_set_duration(&a, 500);
    lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
    // In units of 1/1024 the last parameter is about 1.78 while work is left and 1.4 at the end.
    // Both make the bar shoot past its target and come back, by about 20% of the movement in the
    // first case and 7% in the second.
    lv_anim_set_bezier3_param(&a, 378, 0, 307, done < total ? 1822 : 1433);
    lv_anim_start(&a);

    // When done equals total there is no next interval to mark, so no blink is started.
    if(done != total) {
        lv_anim_t b;
        lv_anim_init(&b);
        lv_anim_set_var(&b, view->next_bar);
        lv_anim_set_exec_cb(&b, progress_view_blink_step);
        lv_anim_set_values(&b, 0, 255);
        // The blink begins 200 ms into the grow movement, which runs from 500 to 1000 ms, and then
        // repeats every 2000 ms.
        lv_anim_set_delay(&b, 700);
        lv_anim_set_duration(&b, 1000);
        lv_anim_set_playback_duration(&b, 1000);
        lv_anim_set_path_cb(&b, lv_anim_path_ease_in_out);
        lv_anim_set_repeat_count(&b, LV_ANIM_REPEAT_INFINITE);
        lv_anim_start(&b);
    }
}

} // extern "C"
