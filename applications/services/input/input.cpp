/**
 * @file input.cpp
 * The input service's public calls: key requests to the service's loop, its
 * absolute state, and the names of keys and event types.
 */
#include "input_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/message_queue.h"

namespace {

constexpr const char* kKeyNames[InputKeyMAX] = {
    "InputKeyUp",     "InputKeyDown", "InputKeyRight", "InputKeyLeft",
    "InputKeyOk",     "InputKeyBack", "InputKeyStart", "InputKeyVorn",
    "InputKeyCustom", "InputKeyOff",  "InputKeyApps",  "InputKeySettings",
};

constexpr const char* kTypeNames[InputTypeMAX] = {
    "InputTypePress", "InputTypeRelease", "InputTypeShort", "InputTypeLong", "InputTypeRepeat",
};

void request_keys(Input* input, InputKey key, bool press, bool release) {
    mivo_check(input != nullptr);
    // Checked before the key becomes a shift count.
    mivo_check(static_cast<uint32_t>(key) < InputKeyMAX);
    const uint32_t bits =
        (press ? input_press_bit(key) : 0U) | (release ? input_release_bit(key) : 0U);
    mivo_event_loop_set_custom_event(input->event_loop, bits);
}

} // namespace

extern "C" {

void input_key_press(Input* input, InputKey key) {
    request_keys(input, key, true, false);
}

void input_key_release(Input* input, InputKey key) {
    request_keys(input, key, false, true);
}

void input_key_toggle(Input* input, InputKey key) {
    mivo_check(input != nullptr);
    mivo_check(static_cast<uint32_t>(key) < InputKeyMAX);
    // Counted before the wake-up bit is set, so the loop that wakes sees it.
    __atomic_fetch_add(&input->pending_strokes[key], 1U, __ATOMIC_RELEASE);
    mivo_event_loop_set_custom_event(input->event_loop, INPUT_STROKE_BIT);
}

InputAbsoluteState input_get_absolute_state(Input* input) {
    mivo_check(input != nullptr);
    InputRequest request = {};
    request.type = InputRequestTypeGetAbsState;
    request.lock = api_lock_alloc_locked();
    InputRequest* pointer = &request;
    mivo_check(mivo_message_queue_put(input->request_queue, &pointer, MivoWaitForever) ==
               MivoStatusOk);
    api_lock_wait_unlock_and_free(request.lock);
    return request.abs_state;
}

const char* input_get_key_name(InputKey key) {
    const auto index = static_cast<uint32_t>(key);
    mivo_check(index < InputKeyMAX);
    return kKeyNames[index];
}

const char* input_get_type_name(InputType type) {
    const auto index = static_cast<uint32_t>(type);
    mivo_check(index < InputTypeMAX);
    return kTypeNames[index];
}

} // extern "C"
