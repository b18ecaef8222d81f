// Misuse halts through the crash path.
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "mivo_core_test.h"

namespace input_test {
namespace {

using InputHaltTest = mivo_test::CoreTest;

// EXPECT_DEATH searches the dying process's stderr for this pattern, so a crash for some other
// reason, such as a plain segmentation fault, doesn't satisfy the tests.
constexpr const char* kCheck = "mivo_check failed";

TEST_F(InputHaltTest, ANullServiceHalts) {
    // Four zero bytes are a well-formed Ok press, which leaves the null context as the one thing
    // wrong with the call.
    const uint8_t payload[] = {0, 0, 0, 0};
    EXPECT_DEATH(input_key_press(nullptr, InputKeyOk), kCheck);
    EXPECT_DEATH(input_key_release(nullptr, InputKeyOk), kCheck);
    EXPECT_DEATH(input_key_toggle(nullptr, InputKeyOk), kCheck);
    EXPECT_DEATH(input_get_absolute_state(nullptr), kCheck);
    EXPECT_DEATH(input_intercom_rx_callback(payload, sizeof(payload), nullptr), kCheck);
    EXPECT_DEATH(input_custom_event_callback(INPUT_LOST_BIT, nullptr), kCheck);
    EXPECT_DEATH(input_key_queue_callback(nullptr, nullptr), kCheck);
    EXPECT_DEATH(input_press_timer_callback(nullptr), kCheck);
}

TEST_F(InputHaltTest, NamesOutsideTheEnumerationsHalt) {
    EXPECT_STREQ(input_get_key_name(InputKeySettings), "InputKeySettings");
    EXPECT_STREQ(input_get_type_name(InputTypeRepeat), "InputTypeRepeat");
    // Both ends are tried: the first value past the names and a negative one, which a check of the
    // upper bound alone could let through if the enumeration were signed.
    EXPECT_DEATH(input_get_key_name(InputKeyMAX), kCheck);
    EXPECT_DEATH(input_get_key_name(static_cast<InputKey>(-1)), kCheck);
    EXPECT_DEATH(input_get_type_name(InputTypeMAX), kCheck);
    EXPECT_DEATH(input_get_type_name(static_cast<InputType>(-1)), kCheck);
}

TEST_F(InputHaltTest, AKeyRequestOutsideTheEnumerationHalts) {
    // Each death statement runs in a child process, so this object is still zeroed when the second
    // one starts.
    Input input = {};
    EXPECT_DEATH(input_key_press(&input, InputKeyMAX), kCheck);
    EXPECT_DEATH(input_key_toggle(&input, static_cast<InputKey>(200)), kCheck);
}

TEST_F(InputHaltTest, TheKeyQueueCallbackForAnotherObjectHalts) {
    // The context is valid here, so the halt has to come from comparing the queue object with the
    // one the service owns.
    Input input = {};
    int other = 0;
    EXPECT_DEATH(input_key_queue_callback(&other, &input), kCheck);
}

TEST_F(InputHaltTest, OnlyPressAndReleaseChangeTheAbsoluteState) {
    Input input = {};
    for(InputType type : {InputTypeShort, InputTypeLong, InputTypeRepeat}) {
        const InputEvent event = {InputKeyOk, type, 0, 1};
        EXPECT_DEATH(input_update_absolute_state(&input, &event), kCheck)
            << input_get_type_name(type);
    }
}

TEST_F(InputHaltTest, ARequestOfAnotherTypeHaltsWithFatalError) {
    // The queue is made inside the death statement, so it exists only in the child process and
    // needs no freeing here.
    EXPECT_DEATH(mivo_test::run_in_thread([] {
                     Input input = {};
                     input.request_queue =
                         mivo_message_queue_alloc(INPUT_REQUEST_QUEUE_SIZE, sizeof(InputRequest*));
                     InputRequest request = {};
                     request.type = static_cast<InputRequestType>(1);
                     InputRequest* pointer = &request;
                     // The queue carries pointers, so it is given the address of the pointer. The
                     // request may live on the stack because the handler reads it before the
                     // lambda returns.
                     mivo_message_queue_put(input.request_queue, &pointer, 0);
                     input_request_handler(input.request_queue, &input);
                     return 0;
                 }),
                 "Fatal Error");
}

TEST_F(InputHaltTest, ARequestHandlerWithNothingQueuedHalts) {
    EXPECT_DEATH(mivo_test::run_in_thread([] {
                     Input input = {};
                     input.request_queue =
                         mivo_message_queue_alloc(INPUT_REQUEST_QUEUE_SIZE, sizeof(InputRequest*));
                     // The handler counts on being called only when a request is waiting; on an
                     // empty queue it must halt instead of going on with an unset pointer.
                     input_request_handler(input.request_queue, &input);
                     return 0;
                 }),
                 kCheck);
}

} // namespace
} // namespace input_test
