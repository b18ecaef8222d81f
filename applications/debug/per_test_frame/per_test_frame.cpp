/*
 * Runs one radio test at a time from a shared screen, with the application supplying list items,
 * start lines and texts through its config. The input callback reads the atomic test state and
 * sets event bits; the event loop callback does the slow work of starting and stopping through the
 * driver. The state goes from stop to loading, running, stopping and back to stop, and a failed
 * start returns from loading to stop. Call alloc, then run, then free; the frame's memory belongs
 * to the caller.
 */
#include "per_test_frame.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

namespace {

constexpr const char* kFrontImage =
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

// Separate bits, because several can reach the callback in one call: exit and start together
// arrive as 1 | 2 = 3.
enum : uint32_t {
    PerTestFrameCustomEventExit = 1,
    PerTestFrameCustomEventStartTest = 2,
    PerTestFrameCustomEventStopTest = 4,
};

bool per_test_frame_input_callback(const InputEvent* event, void* context) {
    auto* frame = static_cast<PerTestFrame*>(context);
    uint8_t state = frame->test_state.load();
    if(event->type == InputTypeLong && event->key == InputKeyStart) {
        if(state == PerTestFrameStateRunning) {
            mivo_event_loop_set_custom_event(frame->event_loop, PerTestFrameCustomEventStopTest);
        } else if(state == PerTestFrameStateStop) {
            // Set here and not in the loop, so a second long Start that comes before the loop has
            // reacted finds loading and is ignored.
            frame->test_state.store(PerTestFrameStateLoading);
            mivo_event_loop_set_custom_event(frame->event_loop, PerTestFrameCustomEventStartTest);
        }
        return true;
    }
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        if(state == PerTestFrameStateRunning) {
            // The state stays running until the loop handles the stop. Repeated presses set the
            // same bit again, and the handler's own state check lets just one stop through.
            mivo_event_loop_set_custom_event(frame->event_loop, PerTestFrameCustomEventStopTest);
        } else {
            // Back leaves in every state but running, so it also cancels a start that is still
            // loading.
            frame->exit_on_back.store(true);
            mivo_event_loop_set_custom_event(frame->event_loop, PerTestFrameCustomEventExit);
        }
        return true;
    }
    // While a test is loading, running or stopping, all other keys are reported as handled; with
    // no test they return false and can go on to the parameter list.
    return state != PerTestFrameStateStop;
}

// The list and the counters take turns: exactly one of them is visible after each call.
void per_test_frame_show_list(PerTestFrame* frame, bool list) {
    gui_lock(frame->gui);
    widget_set_visible(var_item_list_get_base(frame->var_list), list);
    widget_set_visible(label_get_base(frame->label_status), !list);
    gui_unlock(frame->gui);
}

void per_test_frame_start(PerTestFrame* frame) {
    const PerTestFrameConfig* config = frame->config;
    char text[256];
    // The hook must fit all its lines into these 256 bytes, terminator included.
    config->format_start(frame->context, text, sizeof(text));
    RadioTestCliStart started = radio_test_cli_start_test(frame->driver, &frame->flow, text);
    if(started == RadioTestCliStartFailed) {
        // The list was never hidden on this path, so going back to stop is enough for another try.
        frame->test_state.store(PerTestFrameStateStop);
        // Logged once Start is taken again.
        MIVO_LOG_E(config->tag, "%s", config->failed_text);
        return;
    }
    MIVO_LOG_I(config->tag, "%s",
               started == RadioTestCliStartOpened ? config->opened_text : "Start test");
    per_test_frame_show_list(frame, false);
    // Stored last: until the counters are on show the state is loading, and Start is ignored.
    frame->test_state.store(PerTestFrameStateRunning);
}

void per_test_frame_custom_event_callback(uint32_t events, void* context) {
    auto* frame = static_cast<PerTestFrame*>(context);
    // Exit is tested first, so Back pressed during loading wins over a start bit in the same batch
    // and no test begins.
    if((events & PerTestFrameCustomEventExit) && frame->exit_on_back.load()) {
        if(frame->config->exit_text != nullptr)
            MIVO_LOG_I(frame->config->tag, "%s", frame->config->exit_text);
        mivo_event_loop_stop(frame->event_loop);
        // Nothing else of this batch runs once leaving has begun.
        return;
    }
    if((events & PerTestFrameCustomEventStartTest) &&
       frame->test_state.load() == PerTestFrameStateLoading)
        per_test_frame_start(frame);
    if((events & PerTestFrameCustomEventStopTest) &&
       frame->test_state.load() == PerTestFrameStateRunning) {
        // Marks the stop as under way before the driver is called, so long Start does nothing
        // until the list is back and the state is stop again.
        frame->test_state.store(PerTestFrameStateStopping);
        MIVO_LOG_I(frame->config->tag, "Stop test");
        radio_test_cli_stop_test(frame->driver, &frame->flow);
        per_test_frame_show_list(frame, true);
        frame->test_state.store(PerTestFrameStateStop);
    }
}

} // namespace

extern "C" {

// Leaves exit_on_back and test_state untouched, so the caller must pass a zeroed frame, which
// means false and stop. The flow is copied, while config, driver and context are kept as pointers
// and must outlive the frame.
void per_test_frame_alloc(PerTestFrame* frame, const PerTestFrameConfig* config,
                          RadioTestCli** driver, const RadioTestCliFlow* flow, void* context) {
    mivo_check(frame != nullptr && config != nullptr && driver != nullptr && flow != nullptr);
    frame->config = config;
    frame->context = context;
    frame->driver = driver;
    frame->flow = *flow;
    frame->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(frame->event_loop,
                                              per_test_frame_custom_event_callback, frame);
    frame->gui = mivo::record_open(records::gui);

    gui_lock(frame->gui);
    GuiLayer* main = gui_get_layer(frame->gui, GuiLayerIdMain);
    Widget* back = gui_layer_get_root_widget(main, GuiDisplayIdBack);
    frame->var_list = var_item_list_alloc(back);
    widget_set_pos(var_item_list_get_base(frame->var_list), 0, 15);
    widget_set_size(var_item_list_get_base(frame->var_list), LV_PCT(100), 65);
    // Runs on the new list before the input callback is added, so the items are in place before
    // the first key.
    config->fill(frame->var_list, context);
    frame->label_status = label_alloc(back);
    widget_set_pos(label_get_base(frame->label_status), 0, 20);
    widget_set_height(label_get_base(frame->label_status), 50);
    widget_set_visible(label_get_base(frame->label_status), false);
    GuiLayer* top = gui_get_layer(frame->gui, GuiLayerIdTop);
    frame->label = label_alloc(gui_layer_get_root_widget(top, GuiDisplayIdBack));
    widget_set_pos(label_get_base(frame->label), 10, 0);
    label_set_text(frame->label, config->title);
    frame->image_front = image_alloc(gui_layer_get_root_widget(main, GuiDisplayIdFront));
    widget_set_align(image_get_base(frame->image_front), AlignCenter);
    image_set_source(frame->image_front, kFrontImage);
    gui_layer_add_input_callback(main, per_test_frame_input_callback, frame);
    gui_unlock(frame->gui);
}

void per_test_frame_run(PerTestFrame* frame) {
    mivo_check(frame != nullptr);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(frame->config->tag, "Ready");
    mivo_event_loop_run(frame->event_loop);
}

void per_test_frame_free(PerTestFrame* frame) {
    mivo_check(frame != nullptr);
    gui_lock(frame->gui);
    // Removed under the lock before the widgets go and before the event loop is freed, since the
    // callback sets events on that loop.
    gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain),
                                    per_test_frame_input_callback);
    var_item_list_free(frame->var_list);
    label_free(frame->label_status);
    label_free(frame->label);
    image_free(frame->image_front);
    gui_unlock(frame->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(frame->event_loop);
}

} // extern "C"
