/**
 * @file input_service.cpp
 * The input service: key requests wait in the service's key queue in the
 * order they came, and the loop turns them into press, short, long, repeat
 * and release events on its hub.
 */
#include <cinttypes>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "core/memmgr_allocator.h"
#include "core/record.h"
#include "input_i.h"
#include "intercom/intercom.h"

#define TAG "Input"

namespace {

void publish(Input* input, const InputPinState& pin, InputType type) {
    InputEvent event = {};
    event.key = pin.key;
    event.type = type;
    event.sequence_source = 0;
    event.sequence_number = pin.sequence;
    if(type == InputTypePress || type == InputTypeRelease)
        input_update_absolute_state(input, &event);
    mivo_pubsub_publish(input->event_pubsub, &event);
}

void key_pressed(Input* input, InputPinState& pin) {
    // A second press without a release in between (a lost report) starts
    // the hold afresh rather than carrying on the old count.
    pin.press_counter = 0;
    pin.held = true;
    input->sequence++;
    pin.sequence = input->sequence;
    mivo_event_loop_timer_start(pin.press_timer, INPUT_PRESS_TICKS);
    publish(input, pin, InputTypePress);
}

void key_released(Input* input, InputPinState& pin) {
    // A release of a key that is not held has no press to end: a Short
    // from it would be an action nobody asked for.
    if(!pin.held)
        return;
    mivo_event_loop_timer_stop(pin.press_timer);
    if(pin.press_counter < INPUT_LONG_PRESS_COUNTS)
        publish(input, pin, InputTypeShort);
    pin.press_counter = 0;
    pin.held = false;
    publish(input, pin, InputTypeRelease);
}

void key_requested(Input* input, const InputKeyRequest& request) {
    // The queue is filled only through the checked calls.
    mivo_check(request.key < InputKeyMAX);
    InputPinState& pin = input->pin_states[request.key];
    switch(request.action) {
        case InputKeyActionPress:
            key_pressed(input, pin);
            break;
        case InputKeyActionRelease:
            key_released(input, pin);
            break;
        case InputKeyActionToggle:
            // A stroke of a held key ends that press first.
            key_released(input, pin);
            key_pressed(input, pin);
            key_released(input, pin);
            break;
        default:
            mivo_crash(nullptr);
    }
}

Input* input_of(void* context) {
    mivo_check(context != nullptr);
    return static_cast<Input*>(context);
}

} // namespace

extern "C" {

void input_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Input* input = input_of(context);
    // The co-processor is trusted for its framing, not for its values: a
    // report of another length or an index out of range must not become
    // some other key (a button 3 would read as a switch move).
    if(data == nullptr || size != INPUT_COMMON_EVENT_SIZE) {
        MIVO_LOG_W(TAG, "Input report of %" PRIu32 " bytes ignored", static_cast<uint32_t>(size));
        return;
    }
    switch(data[0]) {
        case InputDeviceButton: {
            const uint8_t button = data[2];
            if(button > InputButtonStart) {
                MIVO_LOG_W(TAG, "Report of button %u ignored", static_cast<unsigned>(button));
                return;
            }
            const auto key = static_cast<InputKey>(InputKeyOk + button);
            if(data[3] == InputActionPress)
                input_key_press(input, key);
            else
                input_key_release(input, key);
            break;
        }
        case InputDeviceSwitch: {
            const uint8_t position = data[2];
            if(position > InputSwitchPositionSettings) {
                MIVO_LOG_W(TAG, "Report of switch position %u ignored",
                           static_cast<unsigned>(position));
                return;
            }
            input_key_toggle(input, static_cast<InputKey>(InputKeyVorn + position));
            break;
        }
        case InputDeviceEncoder: {
            const int16_t delta =
                static_cast<int16_t>(static_cast<uint16_t>(data[2] | (data[3] << 8)));
            input_key_toggle(input, delta > 0 ? InputKeyUp : InputKeyDown);
            break;
        }
        default:
            // Devices this firmware does not know.
            break;
    }
}

void input_update_absolute_state(Input* input, const InputEvent* event) {
    mivo_check(input != nullptr);
    mivo_check(event != nullptr);
    mivo_check(event->type == InputTypePress || event->type == InputTypeRelease);
    const bool press = event->type == InputTypePress;
    if(event->key >= InputKeyOk && event->key <= InputKeyStart) {
        const auto bit = static_cast<uint8_t>(1U << (event->key - InputKeyOk));
        if(press)
            input->absolute_state.buttons |= bit;
        else
            input->absolute_state.buttons &= static_cast<uint8_t>(~bit);
    } else if(event->key >= InputKeyVorn && event->key <= InputKeySettings) {
        if(press)
            input->absolute_state.switch_position =
                static_cast<InputSwitchPosition>(event->key - InputKeyVorn);
    }
}

void input_key_queue_callback(void* object, void* context) {
    Input* input = input_of(context);
    mivo_check(object == input->key_queue);
    InputKeyRequest request = {};
    while(mivo_message_queue_get(input->key_queue, &request, 0) == MivoStatusOk)
        key_requested(input, request);
}

void input_custom_event_callback(uint32_t events, void* context) {
    Input* input = input_of(context);
    if((events & INPUT_LOST_BIT) == 0)
        return;
    const uint32_t lost = __atomic_load_n(&input->lost_requests, __ATOMIC_ACQUIRE);
    if(lost == input->lost_handled)
        return;
    MIVO_LOG_W(TAG, "Key queue full: %" PRIu32 " requests lost, held keys released",
               lost - input->lost_handled);
    input->lost_handled = lost;
    // A lost release would leave its key held and repeating. A key that is
    // still held for real only ends early: its own release then finds it
    // released and gives nothing.
    for(InputPinState& pin : input->pin_states)
        key_released(input, pin);
}

void input_press_timer_callback(void* context) {
    mivo_check(context != nullptr);
    InputPinState& pin = *static_cast<InputPinState*>(context);
    if(!pin.held)
        return;
    pin.press_counter++;
    if(pin.press_counter == INPUT_LONG_PRESS_COUNTS) {
        publish(pin.input, pin, InputTypeLong);
    } else if(pin.press_counter > INPUT_LONG_PRESS_COUNTS) {
        pin.press_counter = INPUT_LONG_PRESS_COUNTS;
        publish(pin.input, pin, InputTypeRepeat);
    }
}

void input_request_handler(void* object, void* context) {
    Input* input = input_of(context);
    MIVO_UNUSED(object);
    InputRequest* request = nullptr;
    mivo_check(mivo_message_queue_get(input->request_queue, &request, 0) == MivoStatusOk);
    mivo_check(request != nullptr);
    if(request->type != InputRequestTypeGetAbsState)
        mivo_crash(nullptr);
    request->abs_state = input->absolute_state;
    api_lock_unlock(request->lock);
}

Input* input_alloc(void) {
    Input* input = mivo_new<Input>();
    input->event_pubsub = mivo_pubsub_alloc();
    input->event_loop = mivo_event_loop_alloc();
    input->request_queue =
        mivo_message_queue_alloc(INPUT_REQUEST_QUEUE_SIZE, sizeof(InputRequest*));
    mivo_event_loop_subscribe_message_queue(input->event_loop, input->request_queue,
                                            MivoEventLoopEventIn, input_request_handler, input);
    input->key_queue = mivo_message_queue_alloc(INPUT_KEY_QUEUE_SIZE, sizeof(InputKeyRequest));
    mivo_event_loop_subscribe_message_queue(input->event_loop, input->key_queue,
                                            MivoEventLoopEventIn, input_key_queue_callback, input);
    for(uint32_t k = 0; k < InputKeyMAX; k++) {
        InputPinState& pin = input->pin_states[k];
        pin.input = input;
        pin.key = static_cast<InputKey>(k);
        pin.press_timer = mivo_event_loop_timer_alloc(input->event_loop, input_press_timer_callback,
                                                      MivoEventLoopTimerTypePeriodic, &pin);
        pin.press_counter = 0;
    }
    mivo_event_loop_set_custom_event_callback(input->event_loop, input_custom_event_callback,
                                              input);
    return input;
}

void input_free(Input* input) {
    mivo_check(input != nullptr);
    for(InputPinState& pin : input->pin_states)
        mivo_event_loop_timer_free(pin.press_timer);
    mivo_event_loop_unsubscribe(input->event_loop, input->key_queue);
    mivo_message_queue_free(input->key_queue);
    mivo_event_loop_unsubscribe(input->event_loop, input->request_queue);
    mivo_message_queue_free(input->request_queue);
    mivo_event_loop_free(input->event_loop);
    mivo_pubsub_free(input->event_pubsub);
    mivo_delete(input);
}

void input_publish_records(Input* input) {
    mivo_check(input != nullptr);
    mivo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    mivo_record_create(RECORD_INPUT, input);
}

void input_attach_intercom(Input* input) {
    mivo_check(input != nullptr);
    auto* intercom = mivo::record_open(records::intercom);
    intercom_set_rx_callback(intercom, IntercomChannelInput, input_intercom_rx_callback, input);
}

int32_t input_srv(void* context) {
    MIVO_UNUSED(context);
    Input* input = input_alloc();
    mivo_record_create(RECORD_INPUT_EVENTS, input->event_pubsub);
    input_attach_intercom(input);
    mivo_record_create(RECORD_INPUT, input);
    mivo_event_loop_run(input->event_loop);
    // The loop runs for the life of the device.
    mivo_crash("InputSrv loop ended");
}

} // extern "C"

static_assert(sizeof(InputCommonEvent) == INPUT_COMMON_EVENT_SIZE, "wire format");
static_assert(sizeof(InputKeyRequest) == 2, "a key request is two bytes");
