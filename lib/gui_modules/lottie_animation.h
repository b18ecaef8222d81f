/**
 * @file lottie_animation.h
 * Lottie animation widget: frames rendered by the Lottie service, copied
 * into a canvas.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/** How long a frame waits for the GUI lock before it is dropped. */
#define LOTTIE_ANIMATION_LOCK_TIMEOUT_MS 16

struct LottieServiceTask;

typedef struct {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf; /**< ARGB8888 premultiplied */
    uint32_t canvas_buf_size;
    struct LottieServiceTask* lottie_task;
    uint32_t frames_shown;   /**< frames copied into the canvas (atomic) */
    uint32_t frames_dropped; /**< frames dropped for want of the lock (atomic) */
} LottieAnimation;

extern const lv_obj_class_t lottie_animation_lvgl_class;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* animation);
/** Loads the Lottie file and starts it; false (placeholder shown) on failure. */
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
/** False when the service refuses the slot data. */
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_text);

#ifdef __cplusplus
}
#endif
