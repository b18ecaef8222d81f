// Lottie animation widget.
#include "lottie_animation.h"

#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/record.h"
#include "load_error_image.h"
#include "toolbox/load_limit.h"
#include "lottie/lottie.h"

#define TAG "LottieAnimation"

namespace {

LottieAnimation* lottie_animation_checked(LottieAnimation* animation) {
    mivo_check(animation);
    return animation;
}

// On the Lottie service thread: it must never wait long behind the GUI.
void lottie_animation_update_callback(const uint32_t* frame, void* context) {
    auto* animation = static_cast<LottieAnimation*>(context);
    if(lv_lock_timeout(LOTTIE_ANIMATION_LOCK_TIMEOUT_MS) != LV_RESULT_OK) {
        // Counted without the lock: read by whoever watches the widget.
        __atomic_fetch_add(&animation->frames_dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    // Until a source has been accepted there is no buffer; such a frame is discarded and raises
    // neither counter. The check and the copy both happen under the lock, so the buffer cannot be
    // swapped by a holder of that lock halfway through.
    if(animation->canvas_buf) {
        std::memcpy(animation->canvas_buf, frame, animation->canvas_buf_size);
        lv_obj_invalidate(&animation->base.obj);
        __atomic_fetch_add(&animation->frames_shown, 1, __ATOMIC_RELAXED);
    }
    lv_unlock();
}

// The task is allocated last because it receives the animation as its callback context: the buffer
// fields and counters that the callback reads must already be set.
void lottie_animation_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* animation = reinterpret_cast<LottieAnimation*>(obj);
    animation->canvas = lv_canvas_create(obj);
    animation->canvas_buf = nullptr;
    animation->canvas_buf_size = 0;
    animation->frames_shown = 0;
    animation->frames_dropped = 0;
    auto* service = mivo::record_open(records::lottie);
    animation->lottie_task =
        lottie_service_task_alloc(service, lottie_animation_update_callback, animation);
}

// The order matters: the task goes first, as its callback writes into the canvas buffer, then the
// buffer, and last the record through which the service was reached. LVGL has already deleted the
// canvas that displayed the buffer.
void lottie_animation_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    auto* animation = reinterpret_cast<LottieAnimation*>(obj);
    // Runs under the GUI lock, which a frame in delivery may be waiting for:
    // it gives up after its time-out, so the free cannot deadlock.
    lottie_service_task_free(animation->lottie_task);
    free(animation->canvas_buf);
    animation->canvas_buf = nullptr;
    mivo_record_close(RECORD_LOTTIE);
}

} // namespace

extern "C" {

const lv_obj_class_t lottie_animation_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = lottie_animation_constructor,
    .destructor_cb = lottie_animation_destructor,
    .event_cb = nullptr,
    .user_data = nullptr,
    .name = "widget-lottie-animation",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(LottieAnimation),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&lottie_animation_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<LottieAnimation*>(obj);
}

void lottie_animation_free(LottieAnimation* animation) {
    lv_obj_delete(&lottie_animation_checked(animation)->base.obj);
}

// Call with the GUI lock held: the buffer is replaced here without taking the lock, while the
// update callback copies into it under that lock. Returns false with the placeholder showing if
// any step fails, including the final start.
bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
    lottie_animation_checked(animation);
    mivo_check(path);
    LottieServiceTaskInfo info = {};
    // The steps stop at the first failure: the info is asked for once the source is accepted, and
    // the canvas size is checked against the limit before any memory is requested for it.
    bool ok = lottie_service_task_set_source(animation->lottie_task, path) &&
              lottie_service_task_get_info(animation->lottie_task, &info) &&
              load_limit_check(TAG, path, info.canvas_buf_size, LOTTIE_MAX_CANVAS_SIZE);
    if(ok) {
        // The previous buffer is released only after the new source has passed the checks. The
        // canvas still refers to the old memory until lv_canvas_set_buffer below, so nothing may
        // draw in between.
        free(animation->canvas_buf);
        animation->canvas_buf = static_cast<uint8_t*>(malloc(info.canvas_buf_size));
        // All-zero ARGB8888 pixels are fully transparent, so the canvas stays blank until the
        // first frame arrives.
        std::memset(animation->canvas_buf, 0, info.canvas_buf_size);
        animation->canvas_buf_size = info.canvas_buf_size;
        lv_canvas_set_buffer(animation->canvas, animation->canvas_buf, info.canvas_width,
                             info.canvas_height, LV_COLOR_FORMAT_ARGB8888);
        // The renderer's pixels are premultiplied.
        lv_draw_buf_t* buf = lv_canvas_get_draw_buf(animation->canvas);
        if(buf)
            buf->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
        lv_canvas_get_image(animation->canvas)->header.flags |= LV_IMAGE_FLAGS_PREMULTIPLIED;
        // Started last, so the buffer and its size are ready for the first frame.
        ok = lottie_service_task_start(animation->lottie_task);
    }
    if(!ok) {
        // Detaches the canvas from its buffer before the placeholder goes up. The buffer itself
        // stays allocated until the next accepted source or the destructor, and a later success
        // attaches the canvas to a new one.
        lv_image_set_src(animation->canvas, nullptr);
        lv_image_set_src(animation->canvas, &load_error_image);
    }
    return ok;
}

// Hands the text to the service task and returns its verdict. A refusal does not bring up the
// placeholder, so the current animation stays on screen.
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_text) {
    lottie_animation_checked(animation);
    mivo_check(slot_text);
    return lottie_service_task_override_slot(animation->lottie_task, slot_text);
}

} // extern "C"
