// Animated image: one frame in memory, the next read from the open file on
// every tick.
#include "anim_image.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "load_error_image.h"
#include "storage/storage.h"
#include "toolbox/load_limit.h"

// Plays raw frames from a file onto an LVGL canvas, driven by an LVGL timer. Setting a source
// checks the header, sizes the one frame buffer and starts a looping range over the whole file;
// each tick then reads the next frame into that buffer and moves the index on. Frames are read in
// file order, so a seek is needed only at the start of a range or after the file was reopened.
// Stopping closes the file but keeps the index, and starting or setting a range opens it again at
// that frame.
#define TAG "AnimImage"

namespace {

// Reads the lowest byte first whatever the CPU's byte order: 10 27 00 00 in hex gives 0x2710, or
// 10000. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would
// overflow an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Stops on null and hands the pointer back, so that it can be used inside an expression.
AnimImage* anim_image_checked(AnimImage* anim_image) {
    mivo_check(anim_image);
    return anim_image;
}

void anim_image_close_file(AnimImage* anim_image) {
    if(storage_file_is_open(anim_image->file))
        storage_file_close(anim_image->file);
}

// Reopens the file after a stop or a failure, positioned at the next frame.
bool anim_image_file_ready(AnimImage* anim_image) {
    if(storage_file_is_open(anim_image->file))
        return true;
    if(!anim_image->file_path ||
       !storage_file_open(anim_image->file, anim_image->file_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Failed to open file %s",
                   anim_image->file_path ? anim_image->file_path : "(none)");
        anim_image_close_file(anim_image);
        return false;
    }
    // Frames lie back to back after the header, so with frames of 3000 bytes index 4 starts 12000
    // bytes past it. The position has to match current_idx, as the next tick reads without seeking
    // unless it is at the start of its range.
    const uint64_t offset =
        ANIM_IMAGE_HEADER_SIZE + uint64_t(anim_image->current_idx) * anim_image->frame_size;
    if(!storage_file_seek(anim_image->file, uint32_t(offset), true)) {
        MIVO_LOG_E(TAG, "Failed to seek file %s", anim_image->file_path);
        anim_image_close_file(anim_image);
        return false;
    }
    return true;
}

// A file problem ends playback quietly; the next start or range reopens it.
void anim_image_end_on_failure(AnimImage* anim_image) {
    // current_idx is left alone, so a later reopening tries the same frame again.
    lv_timer_pause(anim_image->timer);
    anim_image_close_file(anim_image);
}

// Shows one frame and chooses the next. It runs on each timer tick and also directly when a range
// is set, so the first frame appears without waiting for a period.
void anim_image_update(AnimImage* anim_image) {
    AnimImageRange* range = &anim_image->current_range;
    // A tick that finds the file closed stops the ticking and leaves the last picture on the
    // canvas.
    if(!storage_file_is_open(anim_image->file)) {
        lv_timer_pause(anim_image->timer);
        return;
    }
    // True on the first frame of a range, after each loop and after a rewind. Those are the places
    // where the index jumps and the file position no longer follows it.
    if(anim_image->current_idx == range->begin_idx) {
        // The frames are validated against the file size, so the offset fits.
        const uint32_t offset = ANIM_IMAGE_HEADER_SIZE + range->begin_idx * anim_image->frame_size;
        if(!storage_file_seek(anim_image->file, offset, true)) {
            MIVO_LOG_E(TAG, "Failed to seek file %s", anim_image->file_path);
            anim_image_end_on_failure(anim_image);
            return;
        }
    }
    // The callback runs before its frame is read, and the index it returns is the next one it
    // fires on.
    if(anim_image->frame_callback && anim_image->current_idx == anim_image->frame_callback_idx) {
        anim_image->frame_callback_idx =
            anim_image->frame_callback(anim_image, anim_image->frame_callback_context);
    }
    if(storage_file_read(anim_image->file, anim_image->canvas_buf, anim_image->frame_size) !=
       anim_image->frame_size) {
        MIVO_LOG_E(TAG, "Failed to read a frame from file");
        anim_image_end_on_failure(anim_image);
        return;
    }
    // LVGL cannot see that the buffer's bytes changed, so the canvas has to be marked for
    // redrawing.
    lv_obj_invalidate(anim_image->canvas);
    anim_image->current_idx++;
    // end_idx is included: a range of 2 to 4 shows frames 2, 3 and 4, and at 5 the index goes back
    // to 2.
    if(anim_image->current_idx <= range->end_idx)
        return;
    bool keep_playing = range->loop;
    // A waiting range takes over only here, after the last frame of the current one. It plays even
    // if the finished range did not loop; its own loop flag counts at its own end.
    if(anim_image->has_waiting_range) {
        *range = anim_image->waiting_range;
        anim_image->has_waiting_range = false;
        keep_playing = true;
    }
    // Set even when playback ends, so that a later start plays the range again from its first
    // frame.
    anim_image->current_idx = range->begin_idx;
    if(keep_playing)
        return;
    lv_timer_pause(anim_image->timer);
    anim_image_close_file(anim_image);
    // Called last, with the file closed and the index reset, so the callback finds a settled state
    // and may start playback or set a range itself.
    if(anim_image->completed_callback)
        anim_image->completed_callback(anim_image, anim_image->completed_callback_context);
}

void anim_image_timer_callback(lv_timer_t* timer) {
    anim_image_update(static_cast<AnimImage*>(lv_timer_get_user_data(timer)));
}

// Indices past the end are clamped, not refused: with 10 frames, 12 to 20 becomes 9 to 9. There is
// one waiting slot, so a second waiting range replaces the first, and an immediate range drops it.
void anim_image_set_range_internal(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop,
                                   bool wait_end) {
    // Loading refuses empty files, so the last index exists.
    const uint32_t last = anim_image->frame_count - 1;
    const AnimImageRange range = {begin > last ? last : begin, end > last ? last : end, loop};
    if(wait_end) {
        anim_image->waiting_range = range;
        anim_image->has_waiting_range = true;
    } else {
        anim_image->current_range = range;
        anim_image->current_idx = range.begin_idx;
        anim_image->has_waiting_range = false;
        anim_image_update(anim_image);
    }
    if(lv_timer_get_paused(anim_image->timer) &&
       anim_image->current_idx < anim_image->current_range.end_idx)
        lv_timer_resume(anim_image->timer);
}

// An LVGL canvas is an image object underneath, so it can show a picture in place of its buffer.
// canvas_buf stays allocated until the next successful load or the destructor.
void anim_image_show_placeholder(AnimImage* anim_image) {
    lv_image_set_src(anim_image->canvas, nullptr);
    lv_image_set_src(anim_image->canvas, &load_error_image);
}

void anim_image_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    // The cast holds only while the LVGL object is the very first thing inside AnimImage.
    AnimImage* anim_image = reinterpret_cast<AnimImage*>(obj);
    anim_image->canvas = lv_canvas_create(obj);
    // The period of 1000 ms is only a start value; anim_image_set_source sets it from the file's
    // frame rate. The timer stays paused until there is something to play.
    anim_image->timer = lv_timer_create(anim_image_timer_callback, 1000, anim_image);
    lv_timer_set_repeat_count(anim_image->timer, -1);
    lv_timer_pause(anim_image->timer);
    anim_image->canvas_buf = nullptr;
    anim_image->file_path = nullptr;
    anim_image->file = storage_file_alloc(mivo::record_open(records::storage));
    anim_image->completed_callback = nullptr;
    anim_image->completed_callback_context = nullptr;
    anim_image->frame_callback_idx = 0;
    anim_image->frame_callback = nullptr;
    anim_image->frame_callback_context = nullptr;
    anim_image->frame_rate = 0;
    anim_image->frame_count = 0;
    anim_image->frame_size = 0;
    anim_image->current_idx = 0;
    anim_image->current_range = {};
    anim_image->waiting_range = {};
    anim_image->has_waiting_range = false;
    anim_image->is_loaded = false;
}

// The timer goes first, so no tick can reach the buffer or the file once they are freed. The
// record closed at the end is the one the constructor opened, and it must outlast the file handle.
void anim_image_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    AnimImage* anim_image = reinterpret_cast<AnimImage*>(obj);
    lv_timer_delete(anim_image->timer);
    free(anim_image->canvas_buf);
    free(anim_image->file_path);
    storage_file_free(anim_image->file);
    mivo_record_close(RECORD_STORAGE);
}

} // namespace

extern "C" {

// instance_size makes LVGL allocate a whole AnimImage for each object, which is what allows the
// casts from lv_obj_t. The constructor and destructor run as part of the object's creation and
// deletion.
const lv_obj_class_t anim_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_image_constructor,
    .destructor_cb = anim_image_destructor,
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
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_image_lvgl_class, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<AnimImage*>(obj);
}

void anim_image_free(AnimImage* anim_image) {
    // LVGL runs the destructor and releases the memory itself, so nothing may be freed here.
    // Deleting the parent has the same effect, and the pointer must not be used after either.
    lv_obj_delete(&anim_image_checked(anim_image)->base.obj);
}

Widget* anim_image_get_base(AnimImage* anim_image) {
    return &anim_image_checked(anim_image)->base;
}

// Tests the header alone and against the file's size, before anything is allocated from its
// numbers. An fps of 0 passes, and so does one equal to the maximum.
bool anim_image_validate_header(const AnimImageHeader* header, size_t file_size) {
    mivo_check(header);
    if(header->magic != ANIM_IMAGE_MAGIC) {
        MIVO_LOG_E(TAG, "Invalid magic num: %ld", long(header->magic));
        return false;
    }
    if(header->format_version != ANIM_IMAGE_FORMAT_VERSION) {
        MIVO_LOG_E(TAG, "Invalid  format version: %ld", long(header->format_version));
        return false;
    }
    if(header->fps > ANIM_IMAGE_MAX_FPS) {
        MIVO_LOG_E(TAG, "Unsupported fps: %ld. Must be less than %d", long(header->fps),
                   ANIM_IMAGE_MAX_FPS);
        return false;
    }
    if(header->bytes_per_pixel != 3 && header->bytes_per_pixel != 1) {
        MIVO_LOG_E(TAG, "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
                   static_cast<unsigned long>(header->bytes_per_pixel));
        return false;
    }
    // An empty animation has no last frame to end a range on: refused like
    // any other bad header.
    if(header->frame_count == 0 || header->width == 0 || header->height == 0) {
        MIVO_LOG_E(TAG, "Empty animation: %" PRIu32 " frames of %" PRIu32 "x%" PRIu32,
                   header->frame_count, header->width, header->height);
        return false;
    }
    // Every product must fit in 32 bits: offsets are 32-bit seeks.
    uint64_t expected = uint64_t(header->width) * header->height;
    // Testing after each factor keeps the 64-bit value reliable: while fits holds, the product is
    // below 2^32 and one more 32-bit factor cannot overflow it. A size of 65536x65536 gives 2^32
    // and fails here; later products may wrap, but fits stays false.
    bool fits = expected <= UINT32_MAX;
    expected *= header->bytes_per_pixel;
    fits = fits && expected <= UINT32_MAX;
    expected *= header->frame_count;
    fits = fits && expected <= UINT32_MAX;
    expected += ANIM_IMAGE_HEADER_SIZE;
    fits = fits && expected <= UINT32_MAX;
    // The size must match exactly, so a truncated file and one with extra bytes are both refused.
    // For example, 10 frames of 100x50 at 3 bytes need 150000 bytes plus the header.
    if(!fits || expected != file_size) {
        MIVO_LOG_E(TAG, "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld", long(header->frame_count),
                   long(header->bytes_per_pixel), long(header->width), long(header->height));
        MIVO_LOG_E(TAG, "Incorrect file size: %zu. Expected size: %zu", file_size,
                   fits ? size_t(expected) : size_t(0));
        return false;
    }
    return true;
}

bool anim_image_set_source(AnimImage* anim_image, const char* path) {
    anim_image_checked(anim_image);
    // Cleared first, so that after a failed load the range, start, stop and rewind calls do
    // nothing instead of using the previous file's sizes.
    anim_image->is_loaded = false;
    lv_timer_pause(anim_image->timer);
    // Copied before the old copy goes: the caller may pass that very text.
    char* copy = path ? strdup(path) : nullptr;
    free(anim_image->file_path);
    anim_image->file_path = copy;
    path = copy;
    anim_image_close_file(anim_image);

    bool valid = false;
    if(!path || !storage_file_open(anim_image->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        MIVO_LOG_E(TAG, "Failed to open file %s", path ? path : "(none)");
    } else {
        uint8_t raw[ANIM_IMAGE_HEADER_SIZE];
        if(storage_file_read(anim_image->file, raw, sizeof(raw)) != sizeof(raw)) {
            MIVO_LOG_E(TAG, "Failed to read file header");
        } else {
            // The values are filled in by position, so the field order of AnimImageHeader must
            // stay that of the file. Decoding byte by byte also means that the alignment of raw
            // does not matter.
            const AnimImageHeader header = {le32(raw),      le32(raw + 4),  le32(raw + 8),
                                            le32(raw + 12), le32(raw + 16), le32(raw + 20),
                                            le32(raw + 24)};
            const uint64_t size = storage_file_size(anim_image->file);
            valid = anim_image_validate_header(&header, size_t(size));
            if(!valid) {
                MIVO_LOG_E(TAG, "Corrupt or invalid file");
            } else {
                // The header's sizes fit 32 bits once validated.
                valid = load_limit_check(
                    TAG, path, uint64_t(header.width) * header.height * header.bytes_per_pixel,
                    ANIM_IMAGE_MAX_FRAME_SIZE);
            }
            if(valid) {
                anim_image->is_loaded = true;
                anim_image->frame_size = header.width * header.height * header.bytes_per_pixel;
                anim_image->frame_rate = header.fps;
                anim_image->frame_count = header.frame_count;
                // Until lv_canvas_set_buffer below, the canvas still points at the freed buffer,
                // so nothing that draws may come in between.
                free(anim_image->canvas_buf);
                anim_image->canvas_buf = static_cast<uint8_t*>(malloc(anim_image->frame_size));
                // Fresh memory holds arbitrary bytes, which would be shown if the first frame
                // could not be read.
                std::memset(anim_image->canvas_buf, 0, anim_image->frame_size);
                lv_canvas_set_buffer(anim_image->canvas, anim_image->canvas_buf,
                                     int32_t(header.width), int32_t(header.height),
                                     header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888
                                                                 : LV_COLOR_FORMAT_L8);
                // Whole milliseconds, rounded down: 30 fps gives 33 ms. The test keeps an fps of 0
                // from dividing by zero and gives a period of 0.
                lv_timer_set_period(anim_image->timer, header.fps ? 1000 / header.fps : 0);
                // Draws frame 0 at once, so a frame callback registered for index 0 fires before
                // this function returns. It also discards a range still waiting from the previous
                // file.
                anim_image_set_range_internal(anim_image, 0, header.frame_count - 1, true, false);
            }
        }
    }
    if(!valid) {
        anim_image_close_file(anim_image);
        anim_image_show_placeholder(anim_image);
    }
    return valid;
}

void anim_image_set_range(AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop,
                          bool wait_end) {
    anim_image_checked(anim_image);
    // A reversed range is a caller's error and stops the program, while indices beyond the last
    // frame are merely clamped later.
    mivo_check(end >= begin);
    if(!anim_image->is_loaded)
        return;
    if(!anim_image_file_ready(anim_image))
        return;
    anim_image_set_range_internal(anim_image, begin, end, loop, wait_end);
}

// Takes effect when the current range reaches its end, so clearing it lets the running pass
// finish. A waiting range brings its own flag and overrides this one.
void anim_image_set_loop(AnimImage* anim_image, bool loop) {
    anim_image_checked(anim_image)->current_range.loop = loop;
}

void anim_image_start(AnimImage* anim_image) {
    anim_image_checked(anim_image);
    if(anim_image->is_loaded && anim_image_file_ready(anim_image))
        lv_timer_resume(anim_image->timer);
}

// Keeps both the index and a waiting range, so anim_image_start carries on where playback left
// off.
void anim_image_stop(AnimImage* anim_image) {
    anim_image_checked(anim_image);
    if(!anim_image->is_loaded)
        return;
    lv_timer_pause(anim_image->timer);
    anim_image_close_file(anim_image);
}

// Only moves the index: the picture changes on the next tick, which seeks to the start of the
// range. A paused animation stays paused.
void anim_image_rewind(AnimImage* anim_image) {
    anim_image_checked(anim_image);
    if(!anim_image->is_loaded)
        return;
    anim_image->has_waiting_range = false;
    anim_image->current_idx = anim_image->current_range.begin_idx;
}

// The index is used up when the callback fires and is replaced by its return value. A callback for
// frame 5 that returns 5 fires once per loop; a null callback turns this off.
void anim_image_set_frame_callback(AnimImage* anim_image, uint32_t frame_idx,
                                   AnimImageFrameCallback callback, void* context) {
    anim_image_checked(anim_image);
    anim_image->frame_callback_idx = frame_idx;
    anim_image->frame_callback = callback;
    anim_image->frame_callback_context = context;
}

// Called when a range without loop ends and no other is waiting, not on a stop or a file failure.
// A one-frame range without loop, set without waiting, finishes in its first update, so the
// callback runs before anim_image_set_range returns.
void anim_image_set_completed_callback(AnimImage* anim_image, AnimImageCompletedCallback callback,
                                       void* context) {
    anim_image_checked(anim_image);
    anim_image->completed_callback = callback;
    anim_image->completed_callback_context = context;
}

} // extern "C"
