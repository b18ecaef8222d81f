// A recording double of the animated image: it keeps what the focus-timer
// widgets ask of it (source, ranges, playing) without reading any file.
#include "gui_modules/anim_image.h"

#include "core/check.h"
#include "core/memmgr.h"

#include <cstring>

namespace {

// Takes the place of the real animated image behind the same C functions and widget class, storing
// each request in the fields of AnimImage for tests to read. The objects are real LVGL objects, so
// parents, layout and deletion behave as usual, and this destructor releases the path copy however
// the object is deleted. Nothing here advances a frame, promotes a waiting range or calls a stored
// callback; a test has to do that itself.
void anim_image_double_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* anim = reinterpret_cast<AnimImage*>(obj);
    memmgr_free(anim->file_path);
    anim->file_path = nullptr;
}

} // namespace

extern "C" {

// The instance size makes LVGL allocate a whole AnimImage, whose first member is the widget; the
// casts between the two types depend on that layout.
const lv_obj_class_t anim_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nullptr,
    .destructor_cb = anim_image_double_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-anim-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimImage),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

AnimImage* anim_image_alloc(Widget* parent) {
    mivo_check(parent != nullptr);
    // Creating allocates the zeroed instance under its parent, and initialising then runs the
    // constructors of the base classes. The path is therefore null until a source is set.
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_image_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimImage*>(obj);
}

void anim_image_free(AnimImage* anim_image) {
    mivo_check(anim_image != nullptr);
    // Deletion runs the destructor, so the path must not be freed here as well.
    lv_obj_delete(&anim_image->base.obj);
}

Widget* anim_image_get_base(AnimImage* anim_image) {
    mivo_check(anim_image != nullptr);
    return &anim_image->base;
}

// Paths with "NULL_" in them stand for files that are not there.
bool anim_image_set_source(AnimImage* anim_image, const char* path) {
    mivo_check(anim_image != nullptr && path != nullptr);
    memmgr_free(anim_image->file_path);
    anim_image->file_path = memmgr_strdup(path);
    anim_image->is_loaded = std::strstr(path, "NULL_") == nullptr;
    // Each source gets 1000 frames, even one reported as not loaded, with the whole span 0 to 999
    // looping. Setting a source also drops a waiting range.
    anim_image->frame_count = 1000;
    anim_image->current_range = AnimImageRange{0, 999, true};
    anim_image->has_waiting_range = false;
    anim_image->current_idx = 0;
    return anim_image->is_loaded;
}

void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop,
                          bool wait_end) {
    mivo_check(anim_image != nullptr);
    // A waiting range is only noted: the current range and frame stay as they are. Otherwise the
    // new range applies at once, discards the waiting one and jumps to its first frame.
    if(wait_end) {
        anim_image->waiting_range = AnimImageRange{begin, end, loop};
        anim_image->has_waiting_range = true;
    } else {
        anim_image->current_range = AnimImageRange{begin, end, loop};
        anim_image->has_waiting_range = false;
        anim_image->current_idx = begin;
    }
}

void anim_image_set_loop(AnimImage* anim_image, bool loop) {
    mivo_check(anim_image != nullptr);
    anim_image->current_range.loop = loop;
}

// frame_rate doubles as "playing" here.
void anim_image_start(AnimImage* anim_image) {
    mivo_check(anim_image != nullptr);
    anim_image->frame_rate = 1;
}

void anim_image_stop(AnimImage* anim_image) {
    mivo_check(anim_image != nullptr);
    anim_image->frame_rate = 0;
}

void anim_image_rewind(AnimImage* anim_image) {
    mivo_check(anim_image != nullptr);
    // Goes back to the start of the current range, which need not be frame 0.
    anim_image->current_idx = anim_image->current_range.begin_idx;
}

void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx,
                                   AnimImageFrameCallback callback, void* context) {
    mivo_check(anim_image != nullptr);
    anim_image->frame_callback_idx = frame_idx;
    anim_image->frame_callback = callback;
    anim_image->frame_callback_context = context;
}

void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback,
                                       void* context) {
    mivo_check(anim_image != nullptr);
    anim_image->completed_callback = callback;
    anim_image->completed_callback_context = context;
}

bool anim_image_validate_header(const AnimImageHeader* header, size_t file_size) {
    // Looks only at the pointer and the file size, never at the header's contents.
    return header != nullptr && file_size >= ANIM_IMAGE_HEADER_SIZE;
}

} // extern "C"
