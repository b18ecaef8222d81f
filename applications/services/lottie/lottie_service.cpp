/**
 * @file lottie_service.cpp
 * "LottieSrv": one thread renders every task in turn; the renderer is only
 * ever called here. Frame numbers follow the real elapsed time, so a slow
 * render skips frames instead of slowing the animation.
 */
#include "lottie_i.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "lvgl.h"
#include "storage/storage_posix.h"
#include "toolbox/load_limit.h"

// Clients' requests arrive as messages on a one-slot queue, and the event loop handles them one at
// a time, writes the result and then unlocks the waiting caller. Playback runs in the same loop: a
// task's periodic timer, or a callback queued by start, calls lottie_service_task_update, which
// draws into the task's canvas and hands it to the client's callback. Task fields therefore need
// no lock here. A source has to be set before start, slot override or get info can succeed, since
// they test canvas_buf first.
#define TAG "LottieSrv"

namespace {

// Files come through the C runtime's file calls, as the vector library's
// own loader reads them.
bool lottie_service_read_file(const char* path, std::string* out) {
    const int fd = _open(path, STORAGE_POSIX_O_RDONLY, 0);
    if(fd < 0)
        return false;
    struct stat st = {};
    // An empty file is refused, and the size limit is tested before the string grows, so an
    // oversized file costs no memory.
    bool ok = _fstat(fd, &st) == 0 && st.st_size > 0 &&
              load_limit_check(TAG, path, uint64_t(st.st_size), LOTTIE_MAX_FILE_SIZE);
    if(ok) {
        out->resize(size_t(st.st_size));
        size_t got = 0;
        while(ok && got < out->size()) {
            // A read may return fewer bytes than asked for, so the loop goes on from `got`. Zero
            // or a negative count ends it as a failure, for example when the file shrank after
            // _fstat.
            const int n = _read(fd, out->data() + got, int(out->size() - got));
            ok = n > 0;
            got += ok ? size_t(n) : 0;
        }
    }
    _close(fd);
    return ok;
}

// Queued by lottie_handle_free as the last step of a task's life.
void lottie_service_task_delete(void* context) {
    delete static_cast<LottieServiceTask*>(context);
}

void lottie_handle_alloc(LottieService* service, LottieServiceMessage* message) {
    auto* task = new LottieServiceTask{};
    task->owner = service;
    // The timer is only created here; lottie_handle_start sets it going once there is a canvas to
    // draw into.
    task->timer = mivo_event_loop_timer_alloc(service->event_loop, lottie_service_task_update,
                                              MivoEventLoopTimerTypePeriodic, task);
    task->renderer = lottie_renderer_alloc();
    task->callback = message->request.alloc.callback;
    task->callback_context = message->request.alloc.callback_context;
    *static_cast<LottieServiceTask**>(message->result) = task;
}

// Frees what the task owns at once but leaves the task object itself for a later turn of the loop,
// because an update already queued still holds its pointer.
void lottie_handle_free(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.free.task;
    mivo_check(task->owner == service);
    mivo_event_loop_timer_stop(task->timer);
    mivo_event_loop_timer_free(task->timer);
    // The renderer was given canvas_buf as its drawing target, so it goes before the buffer does.
    lottie_renderer_free(task->renderer);
    free(task->canvas_buf);
    task->timer = nullptr;
    task->renderer = nullptr;
    task->canvas_buf = nullptr;
    task->owner = nullptr;
    // An update queued before the free still runs first and sees no owner.
    mivo_event_loop_pend_callback(service->event_loop, lottie_service_task_delete, task);
}

bool lottie_handle_set_source(LottieServiceTask* task, const char* path) {
    // Whatever was loaded before is gone, so a failed load leaves nothing
    // to play or describe.
    mivo_event_loop_timer_stop(task->timer);
    free(task->canvas_buf);
    task->canvas_buf = nullptr;
    task->info = {};
    std::string document;
    uint32_t width = 0, height = 0;
    float total_frames = 0, duration = 0;
    if(!lottie_service_read_file(path, &document) ||
       !lottie_renderer_load(task->renderer, document.data(), document.size()) ||
       !lottie_renderer_get_info(task->renderer, &width, &height, &total_frames, &duration)) {
        MIVO_LOG_E(TAG, "Failed to load %s", path);
        return false;
    }
    // Frames per second are frames / duration: a file without either would
    // give an infinite rate and a frame number of NaN.
    if(!(total_frames >= 1.0f) || !(duration > 0.0f) || !std::isfinite(total_frames / duration) ||
       width == 0 || height == 0) {
        MIVO_LOG_E(TAG, "No frames to play in %s", path);
        return false;
    }
    // Frames count from 0: 60 frames over 2 seconds give max_frame 59 and 30 frames per second.
    task->max_frame = total_frames - 1.0f;
    task->fps = total_frames / duration;
    task->current_frame = 0;
    // The buffer is sized from the stride the frames are drawn with.
    // Each side is checked first: the stride of a huge width wraps 32 bits.
    const uint64_t canvas = uint64_t(width) * 4 * height;
    // The sides are tested before the product because even 64 bits can wrap: 2^31 * 4 * 2^31 is
    // 2^64, which would pass the limit as 0.
    if(width > LOTTIE_MAX_CANVAS_SIZE || height > LOTTIE_MAX_CANVAS_SIZE ||
       !load_limit_check(TAG, path, canvas, LOTTIE_MAX_CANVAS_SIZE)) {
        MIVO_LOG_E(TAG, "Failed to load %s", path);
        return false;
    }
    // LVGL may pad a row, so the stride can exceed width * 4. The renderer takes it in pixels of 4
    // bytes: a 100-pixel row padded to 448 bytes gives a stride of 112.
    const uint32_t stride_bytes = lv_draw_buf_width_to_stride(width, LV_COLOR_FORMAT_ARGB8888);
    task->stride = stride_bytes / 4;
    task->info.canvas_width = int32_t(width);
    task->info.canvas_height = int32_t(height);
    task->info.canvas_buf_size = stride_bytes * height;
    // Row padding can push a canvas that passed the first test over the limit. The info is already
    // filled in by now, so it is cleared again.
    if(!load_limit_check(TAG, path, task->info.canvas_buf_size, LOTTIE_MAX_CANVAS_SIZE)) {
        task->info = {};
        return false;
    }
    task->canvas_buf = static_cast<uint32_t*>(malloc(task->info.canvas_buf_size));
    std::memset(task->canvas_buf, 0, task->info.canvas_buf_size);
    return lottie_renderer_set_target(task->renderer, task->canvas_buf, task->stride, width,
                                      height);
}

bool lottie_handle_start(LottieServiceTask* task) {
    if(!task->canvas_buf)
        return false;
    // Time spent before the start must not count as playing time. current_frame is left alone, so
    // a second start goes on from the frame reached.
    task->last_frame_time = mivo_get_tick();
    // A single frame has max_frame 0 and needs no timer; the queued update below draws it once.
    // The period drops its fraction, 33 ms for 30 frames per second, without drift, because
    // updates measure the real time.
    if(std::ceil(task->max_frame) > 0.0f)
        mivo_event_loop_timer_start(task->timer, uint32_t(1000.0f / task->fps));
    // Shows the first frame without waiting a whole period, and from the loop rather than inside
    // the client's request.
    mivo_event_loop_pend_callback(task->owner->event_loop, lottie_service_task_update, task);
    return true;
}

void lottie_handle_message(LottieService* service, LottieServiceMessage* message) {
    // What `result` points to depends on the request: alloc stores a task pointer there, free
    // ignores it, the others store a bool.
    bool* result = static_cast<bool*>(message->result);
    switch(message->type) {
        case LottieServiceRequestTypeAlloc:
            lottie_handle_alloc(service, message);
            break;
        case LottieServiceRequestTypeFree:
            lottie_handle_free(service, message);
            break;
        case LottieServiceRequestTypeSetSource:
            *result = lottie_handle_set_source(message->request.set_source.task,
                                               message->request.set_source.file_path);
            break;
        case LottieServiceRequestTypeOverrideSlot: {
            LottieServiceTask* task = message->request.override_slot.task;
            *result = task->canvas_buf &&
                      lottie_renderer_override_slot(task->renderer,
                                                    message->request.override_slot.slot_str) &&
                      lottie_renderer_set_target(task->renderer, task->canvas_buf, task->stride,
                                                 uint32_t(task->info.canvas_width),
                                                 uint32_t(task->info.canvas_height));
            break;
        }
        case LottieServiceRequestTypeGetInfo: {
            LottieServiceTask* task = message->request.get_info.task;
            *result = task->canvas_buf != nullptr;
            // On failure the caller's info is left untouched.
            if(*result)
                *message->request.get_info.task_info = task->info;
            break;
        }
        case LottieServiceRequestTypeStart:
            *result = lottie_handle_start(message->request.start.task);
            break;
        default:
            mivo_crash("Unknown Lottie request");
    }
}

void lottie_service_message_queue_callback(void* object, void* context) {
    auto* service = static_cast<LottieService*>(context);
    mivo_check(object == service->message_queue);
    LottieServiceMessage message;
    mivo_check(mivo_message_queue_get(service->message_queue, &message, 0) == MivoStatusOk);
    mivo_check(message.type < LottieServiceRequestTypeCount);
    lottie_handle_message(service, &message);
    // Comes last, since the caller may read the result and drop its request as soon as the lock
    // opens.
    api_lock_unlock(message.lock);
}

} // namespace

// Advances the frame by the time since the last update, wraps it, draws and notifies. With
// max_frame 59 a position of 125 wraps to 7. Both the timer and the queued callbacks come here, so
// it must cope with a task already freed or without a canvas.
void lottie_service_task_update(void* context) {
    auto* task = static_cast<LottieServiceTask*>(context);
    if(!task->owner || !task->canvas_buf)
        return;
    const uint32_t now = mivo_get_tick();
    // The unsigned difference stays right when the tick counter wraps. At 30 frames per second, 50
    // ms move the position by 1.5 frames.
    task->current_frame += float(now - task->last_frame_time) / 1000.0f * task->fps;
    task->last_frame_time = now;
    // After a long stall the frame may lie several turns ahead.
    if(task->current_frame > task->max_frame)
        task->current_frame =
            task->max_frame > 0.0f ? std::fmod(task->current_frame, task->max_frame) : 0.0f;
    // Rounding applies to the drawn number alone; current_frame keeps its fraction, so short steps
    // add up.
    lottie_renderer_draw(task->renderer, uint32_t(std::lround(task->current_frame)));
    // Runs on the service thread: a slow callback delays every task, and one that waits for a
    // request to this service would wait for itself.
    task->callback(task->canvas_buf, task->callback_context);
}

LottieService* lottie_service_alloc(void) {
    auto* service = static_cast<LottieService*>(malloc(sizeof(LottieService)));
    service->event_loop = mivo_event_loop_alloc();
    service->message_queue = mivo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    mivo_event_loop_subscribe_message_queue(service->event_loop, service->message_queue,
                                            MivoEventLoopEventIn,
                                            lottie_service_message_queue_callback, service);
    // Published last, so a client that opens the record finds the queue already served.
    mivo_record_create(RECORD_LOTTIE, service);
    return service;
}

void lottie_service_free(LottieService* service) {
    // The record goes first so that no new client can find the service while it is taken apart.
    mivo_check(mivo_record_destroy(RECORD_LOTTIE));
    mivo_event_loop_unsubscribe(service->event_loop, service->message_queue);
    mivo_message_queue_free(service->message_queue);
    mivo_event_loop_free(service->event_loop);
    free(service);
}

extern "C" int32_t lottie_srv(void* context) {
    LottieService* service = lottie_service_alloc();
    mivo_event_loop_run(service->event_loop);
    (void)service;
    // The loop is meant to run for good; coming back from it is fatal.
    mivo_crash("Fatal Error");
    return 0;
}
