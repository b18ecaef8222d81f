/**
 * @file input.cpp
 * The input service's public calls: key requests to the service's loop, its
 * absolute state, and the names of keys and event types.
 */
#include "input_i.h"

#include "core/api_call.h"
#include "core/check.h"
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

void request_key(Input* input, InputKey key, InputKeyAction action) {
    mivo_check(input != nullptr);
    // Checked before the key is stored in a byte.
    mivo_check(static_cast<uint32_t>(key) < InputKeyMAX);
    const InputKeyRequest request = {static_cast<uint8_t>(key), static_cast<uint8_t>(action)};
    if(mivo_message_queue_put(input->key_queue, &request, 0) == MivoStatusOk)
        return;
    // A caller may be the link's receive thread or an interrupt: it must not
    // wait, so the request is lost, counted, and the loop told.
    __atomic_fetch_add(&input->lost_requests, 1U, __ATOMIC_RELEASE);
    mivo_event_loop_set_custom_event(input->event_loop, INPUT_LOST_BIT);
}

} // namespace

extern "C" {

void input_key_press(Input* input, InputKey key) {
    request_key(input, key, InputKeyActionPress);
}

void input_key_release(Input* input, InputKey key) {
    request_key(input, key, InputKeyActionRelease);
}

void input_key_toggle(Input* input, InputKey key) {
    request_key(input, key, InputKeyActionToggle);
}

InputAbsoluteState input_get_absolute_state(Input* input) {
    mivo_check(input != nullptr);
    InputRequest request = {};
    request.type = InputRequestTypeGetAbsState;
    InputRequest* pointer = &request;
    mivo::api_call(input->request_queue, pointer, request.lock);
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
