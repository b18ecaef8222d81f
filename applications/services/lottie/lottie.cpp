// The Lottie service's public calls: each one message, answered on the
// service thread.
#include "lottie_i.h"

#include "core/api_call.h"
#include "core/check.h"

namespace {

// Queues the message and returns after the service thread has answered. The calls below therefore
// can point the message at their own locals and at the caller's strings without copying them.
void lottie_service_call(LottieService* service, LottieServiceMessage* message) {
    mivo_check(service);
    mivo::api_call(service->message_queue, *message, message->lock);
}

// The owner is checked as well, because the calls reach the service's queue through it.
LottieServiceTask* lottie_task_checked(LottieServiceTask* task) {
    mivo_check(task);
    mivo_check(task->owner);
    return task;
}

} // namespace

extern "C" {

LottieServiceTask* lottie_service_task_alloc(LottieService* service,
                                             LottieServiceTaskCallback callback, void* context) {
    mivo_check(callback);
    // Stays null unless the service thread stores a new task through the result pointer.
    LottieServiceTask* task = nullptr;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeAlloc;
    message.request.alloc = {callback, context};
    message.result = &task;
    lottie_service_call(service, &message);
    return task;
}

// The message has no result pointer, as there is nothing to report. The owner is read before the
// message is sent; afterwards the task pointer is dead and must not be used.
void lottie_service_task_free(LottieServiceTask* task) {
    lottie_task_checked(task);
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeFree;
    message.request.free.task = task;
    lottie_service_call(task->owner, &message);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* path) {
    lottie_task_checked(task);
    mivo_check(path);
    // Starts as false, so the call reports failure unless the handler says otherwise. The path is
    // only borrowed and must stay valid until the call returns.
    bool result = false;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeSetSource;
    message.request.set_source = {task, path};
    message.result = &result;
    lottie_service_call(task->owner, &message);
    return result;
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_text) {
    lottie_task_checked(task);
    mivo_check(slot_text);
    bool result = false;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeOverrideSlot;
    message.request.override_slot = {task, slot_text};
    message.result = &result;
    lottie_service_call(task->owner, &message);
    return result;
}

// The service thread writes straight into the caller's `info`; on false its contents must not be
// used.
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    lottie_task_checked(task);
    mivo_check(info);
    bool result = false;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeGetInfo;
    message.request.get_info = {task, info};
    message.result = &result;
    lottie_service_call(task->owner, &message);
    return result;
}

// The answer reports whether playback could be started; frames then arrive through the task's
// callback on the service thread.
bool lottie_service_task_start(LottieServiceTask* task) {
    lottie_task_checked(task);
    bool result = false;
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeStart;
    message.request.start.task = task;
    message.result = &result;
    lottie_service_call(task->owner, &message);
    return result;
}

} // extern "C"
