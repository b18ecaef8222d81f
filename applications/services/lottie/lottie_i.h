// The Lottie service's records and messages.
#pragma once

#include "lottie.h"
#include "lottie_renderer.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"

// Everything that touches tasks goes through this one queue and loop, which keeps timers, requests
// and renderer calls on a single thread.
struct LottieService {
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
};

struct LottieServiceTask {
    // Public calls find the queue through this pointer, so it must be set before the task is
    // handed out and stay set for the task's life.
    LottieService* owner;
    MivoEventLoopTimer* timer;
    uint32_t* canvas_buf; /**< ARGB8888 premultiplied; null until a source is loaded */
    LottieRenderer* renderer;
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    uint32_t stride; /**< pixels from one row to the next */
    float fps;
    float max_frame;
    // A float can hold a position between two frames, while the renderer draws whole frame numbers
    // only.
    float current_frame;
    uint32_t last_frame_time;
};

typedef enum {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
    // One past the last request; new types go before it, with values running on from 0.
    LottieServiceRequestTypeCount = 6,
} LottieServiceRequestType;

// `type` decides which member of `request` is valid. The pointers inside belong to the caller, who
// waits for the answer, so a handler must not keep them after it.
typedef struct {
    LottieServiceRequestType type;
    union {
        struct {
            LottieServiceTaskCallback callback;
            void* callback_context;
        } alloc;
        struct {
            LottieServiceTask* task;
        } free;
        struct {
            LottieServiceTask* task;
            const char* file_path;
        } set_source;
        struct {
            LottieServiceTask* task;
            const char* slot_str;
        } override_slot;
        struct {
            LottieServiceTask* task;
            LottieServiceTaskInfo* task_info;
        } get_info;
        struct {
            LottieServiceTask* task;
        } start;
    } request;
    void* result; /**< bool*, or LottieServiceTask** for Alloc */
    MivoApiLock lock;
} LottieServiceMessage;

LottieService* lottie_service_alloc(void);
void lottie_service_free(LottieService* service);
/** Renders the task's next frame (timer and queued calls). */
void lottie_service_task_update(void* context);
