/**
 * @file anim_image.h
 * Animated image widget: plays ".anim" files (raw frames behind a 28-byte
 * header) frame by frame from storage into a canvas at the file's rate.
 */
#pragma once

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/** ".anim" header: seven unsigned 32-bit little-endian fields. */
#define ANIM_IMAGE_MAGIC 105
#define ANIM_IMAGE_FORMAT_VERSION 0
#define ANIM_IMAGE_MAX_FPS 100
#define ANIM_IMAGE_HEADER_SIZE 28
/** Largest frame buffer a file may ask for: four times the back display's
 *  160x80 in RGB888. */
#define ANIM_IMAGE_MAX_FRAME_SIZE (160U * 80U * 3U * 4U)

typedef struct {
    uint32_t magic;
    uint32_t format_version;
    uint32_t fps;
    uint32_t bytes_per_pixel; /**< 3: RGB888 (blue, green, red), 1: L8 */
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
} AnimImageHeader;

typedef struct {
    uint32_t begin_idx;
    uint32_t end_idx; /**< inclusive */
    bool loop;
} AnimImageRange;

typedef struct AnimImage AnimImage;

/** Called when a range that does not loop has shown its last frame. */
typedef void (*AnimImageCompletedCallback)(AnimImage* anim_image, void* context);
/** Called when the frame it was set for is about to be shown; returns the
 *  next frame index at which it is to be called. */
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim_image, void* context);

struct File;

struct AnimImage {
    Widget base;
    lv_obj_t* canvas;
    lv_timer_t* timer;
    uint8_t* canvas_buf;
    char* file_path;
    struct File* file;
    AnimImageCompletedCallback completed_callback;
    void* completed_callback_context;
    uint32_t frame_callback_idx;
    AnimImageFrameCallback frame_callback;
    void* frame_callback_context;
    uint32_t frame_rate;
    uint32_t frame_count;
    uint32_t frame_size;
    uint32_t current_idx;
    AnimImageRange current_range;
    AnimImageRange waiting_range;
    bool has_waiting_range;
    bool is_loaded;
};

extern const lv_obj_class_t anim_image_lvgl_class;

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim_image);
Widget* anim_image_get_base(AnimImage* anim_image);
/** Loads a ".anim" file and plays all its frames in a loop; false (and the
 *  placeholder shown) when the file cannot be used. */
bool anim_image_set_source(AnimImage* anim_image, const char* path);
/** Plays frames begin to end (clamped to the file). With wait_end the range
 *  follows the current one once that has shown its last frame. */
void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop,
                          bool wait_end);
void anim_image_set_loop(AnimImage* anim_image, bool loop);
void anim_image_start(AnimImage* anim_image);
/** Pauses and closes the file; a start resumes at the next frame. */
void anim_image_stop(AnimImage* anim_image);
/** Back to the current range's first frame, shown at the next tick. */
void anim_image_rewind(AnimImage* anim_image);
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx,
                                   AnimImageFrameCallback callback, void* context);
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback,
                                       void* context);
/** Checks a header against the size of its file (logged at Error when not). */
bool anim_image_validate_header(const AnimImageHeader* header, size_t file_size);

#ifdef __cplusplus
}
#endif
