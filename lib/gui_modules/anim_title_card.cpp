// Animated title card.
#include "anim_title_card.h"

#include "core/check.h"

namespace {

// Builds a row of an icon and a title, plus a hidden background animation that moves both up and
// down while it plays. The constructor creates the children and arms the background with a frame
// callback and a completed callback. A run shows and restarts the background; at the frames in the
// step table the callback shifts icon and title, and after the last frame the background is hidden
// again. Callback and run share background_anim_frame_idx, the position in that table, which has
// to be reset before playback starts.
struct BounceStep {
    uint32_t frame; // the frame the step is called at
    int32_t offset; // pixels the icon and title move down
    uint32_t next;  // the frame of the following step
};

// One run of the background animation reaches each step at most once.
constexpr BounceStep kBounce[] = {
    {2, 1, 6}, {6, 2, 8}, {8, 1, 12}, {12, 0, 24}, {24, 1, 30}, {30, 0, 2},
};
constexpr uint32_t kBounceSteps = sizeof(kBounce) / sizeof(kBounce[0]);

AnimTitleCard* anim_title_card_checked(AnimTitleCard* card) {
    mivo_check(card);
    return card;
}

// Applies one table entry per call and returns the frame for the next call. The entry is picked by
// the shared index, not by the frame reached, so both must advance together: the call at frame 2
// uses entry 0, moves by 1 pixel and asks for frame 6, where entry 1 moves by 2.
uint32_t anim_title_card_bounce(AnimImage*, void* context) {
    auto* card = static_cast<AnimTitleCard*>(context);
    // After the sixth step the index is 6, one past the table: nothing moves and frame 2 is asked
    // for again.
    if(card->background_anim_frame_idx >= kBounceSteps)
        return kBounce[0].frame;
    const BounceStep& step = kBounce[card->background_anim_frame_idx++];
    // Offsets are absolute and do not add up: 1, 2, 1, 0 over frames 2 to 12 goes down and back,
    // and the 0 at frame 30 leaves both in place.
    lv_obj_set_style_translate_y(&card->icon_anim_image->base.obj, step.offset, LV_PART_MAIN);
    lv_obj_set_style_translate_y(card->title_label, step.offset, LV_PART_MAIN);
    return step.next;
}

void anim_title_card_background_done(AnimImage* anim_image, void*) {
    widget_set_visible(anim_image_get_base(anim_image), false);
}

void anim_title_card_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* card = reinterpret_cast<AnimTitleCard*>(obj);
    lv_obj_set_layout(obj, LV_LAYOUT_FLEX);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    Widget* base = &card->base;
    card->icon_anim_image = anim_image_alloc(base);
    card->title_label = lv_obj_class_create_obj(&anim_title_card_label_lvgl_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN);
    card->background_anim_frame_idx = 0;

    // Created after icon and title, so LVGL draws it on top of them; it is taken out of the layout
    // so that it gets no slot in the row.
    AnimImage* background = anim_image_alloc(base);
    card->background_anim_image = background;
    Widget* background_base = anim_image_get_base(background);
    widget_set_ignore_layout(background_base, true);
    widget_set_visible(background_base, false);
    widget_set_blend_mode(background_base, WidgetBlendModeAdditive);
    // Loading a source starts looped playback, so looping is turned off and the player stopped
    // only after the load.
    anim_image_set_source(background, ANIM_TITLE_CARD_BACKGROUND_PATH);
    anim_image_set_frame_callback(background, kBounce[0].frame, anim_title_card_bounce, card);
    anim_image_set_completed_callback(background, anim_title_card_background_done, nullptr);
    anim_image_set_loop(background, false);
    anim_image_stop(background);
}

} // namespace

extern "C" {

// A label class of its own so that the themes can style the title.
const lv_obj_class_t anim_title_card_label_lvgl_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "anim-title-card-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

// instance_size makes LVGL allocate a whole AnimTitleCard, which the constructor's cast relies on.
// No destructor is needed for the children, since LVGL deletes them with their parent.
const lv_obj_class_t anim_title_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_title_card_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-anim-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimTitleCard),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_title_card_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimTitleCard*>(obj);
}

void anim_title_card_free(AnimTitleCard* card) {
    lv_obj_delete(&anim_title_card_checked(card)->base.obj);
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* path) {
    anim_title_card_checked(card);
    mivo_check(path);
    // The source plays as soon as it is loaded; the stop right after it holds the icon still.
    anim_image_set_source(card->icon_anim_image, path);
    anim_image_stop(card->icon_anim_image);
}

void anim_title_card_set_title(AnimTitleCard* card, const char* title) {
    anim_title_card_checked(card);
    mivo_check(title);
    lv_label_set_text(card->title_label, title);
}

void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop) {
    anim_title_card_checked(card);
    // The two false arguments mean no loop and no waiting: the new range replaces the current one
    // at once.
    anim_image_set_range(card->icon_anim_image, start, stop, false, false);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
    anim_title_card_checked(card);
    // Pairs entry 0 with frame 2 again. After a run cut short at frame 8 the index is 3, and frame
    // 2 would otherwise get the step meant for frame 12.
    card->background_anim_frame_idx = 0;
    // A run cut short must not leave the bounce waiting for a later frame.
    anim_image_set_frame_callback(card->background_anim_image, kBounce[0].frame,
                                  anim_title_card_bounce, card);
    widget_set_visible(anim_image_get_base(card->background_anim_image), true);
    // A start alone resumes at the next frame, so the rewind has to come first.
    anim_image_rewind(card->background_anim_image);
    anim_image_start(card->background_anim_image);
}

} // extern "C"
