// The input test application.
#include "input_test/input_test.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "desktop/desktop.h"
#include "gui/gui.h"
#include "gui_modules/label.h"

// Counts key presses and shows the totals on the back display. The input callback turns a key
// event into a small queue message; the queue callback, run by the event loop, applies it to the
// model and redraws, or stops the loop. Because the model is changed from the queue callback once
// the loop runs, it needs no lock of its own, and the gui lock covers just the label update. The
// model functions are separate from the screen and can be called without the application.
#define TAG "InputTest"

namespace {

enum : uint8_t {
    InputTestAppEventExit = 0,
    InputTestAppEventKeyStateChanged = 1,
};

// Queue message, passed by value. input_key has a meaning for key state changes only; for an exit
// it stays 0 and is not read.
struct InputTestAppEvent {
    uint8_t type;
    uint8_t input_key;
};

struct InputTestApp {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    Gui* gui;
    Desktop* desktop;
    InputTestAppModel input_model;
    Label* front_label;
    Widget* back_window;
    Label* header_label;
    Label* content_label;
    Label* footer_label;
};

// switch_pos goes to -1 and not 0, because values from 0 up are taken as an InputKey.
void input_test_model_reset(InputTestAppModel* model) {
    *model = InputTestAppModel{0, 0, 0, -1};
}

// The text is built before the lock is taken, so the gui is held just for the label update.
void input_test_draw(InputTestApp* app) {
    MivoString* text = mivo_string_alloc();
    input_test_model_format(&app->input_model, text);
    gui_lock(app->gui);
    label_set_text(app->content_label, mivo_string_get_cstr(text));
    gui_unlock(app->gui);
    mivo_string_free(text);
}

// A long Back asks for the exit, while a short Back is passed on like any other key and zeroes the
// model. Other event types, and long presses of other keys, return false.
bool input_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<InputTestApp*>(context);
    InputTestAppEvent out{};
    if(event->type == InputTypeLong && event->key == InputKeyBack) {
        out.type = InputTestAppEventExit;
    } else if(event->type == InputTypeShort) {
        out.type = InputTestAppEventKeyStateChanged;
        out.input_key = static_cast<uint8_t>(event->key);
    } else {
        return false;
    }
    // The result is not looked at: the event counts as handled even if it could not be queued.
    debug_tools_offer(app->event_queue, &out, TAG);
    return true;
}

void input_test_queue_callback(void* object, void* context) {
    auto* app = static_cast<InputTestApp*>(context);
    InputTestAppEvent event;
    // Timeout 0 empties the queue without waiting. An exit message does not end this loop, so key
    // messages behind it are still applied and drawn.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) ==
          MivoStatusOk) {
        if(event.type == InputTestAppEventExit) {
            mivo_event_loop_stop(app->event_loop);
        } else {
            input_test_model_apply(&app->input_model, static_cast<InputKey>(event.input_key));
            input_test_draw(app);
        }
    }
}

} // namespace

extern "C" {

void input_test_model_apply(InputTestAppModel* model, InputKey key) {
    mivo_check(model != nullptr);
    switch(key) {
        case InputKeyUp:
            // Up and Down are the encoder's two directions, so the count is signed: Up, Up, Down
            // gives 1, and a single Down from zero gives -1.
            model->encoder++;
            break;
        case InputKeyDown:
            model->encoder--;
            break;
        case InputKeyOk:
            model->ok++;
            break;
        case InputKeyStart:
            model->start++;
            break;
        case InputKeyBack:
            // Forgets the switch position too, so the display shows "--" until the switch is moved
            // again.
            input_test_model_reset(model);
            break;
        default:
            // Relies on the switch positions being consecutive InputKey values; a key placed
            // between these two would count as a position. Keys outside the range change nothing.
            if(key >= InputKeyVorn && key <= InputKeySettings)
                model->switch_pos = key;
            break;
    }
}

void input_test_model_format(const InputTestAppModel* model, MivoString* text) {
    mivo_check(model != nullptr && text != nullptr);
    // The sign is tested before the cast, so -1 is not looked up as a key. A model of {2, 0, -1,
    // -1} gives "OK: 2   Start: 0", "Encoder: -1" and "Switch: --".
    const char* position =
        model->switch_pos < 0 ? "--" : input_get_key_name(static_cast<InputKey>(model->switch_pos));
    mivo_string_printf(text, "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s",
                       static_cast<unsigned long>(model->ok),
                       static_cast<unsigned long>(model->start), static_cast<long>(model->encoder),
                       position);
}

int32_t input_test_app(void* context) {
    (void)context;
    auto* app = static_cast<InputTestApp*>(memmgr_calloc(1, sizeof(InputTestApp)));
    // Needed although the memory is zeroed, since a switch_pos of 0 would be shown as a key name.
    input_test_model_reset(&app->input_model);
    app->event_loop = mivo_event_loop_alloc();
    app->event_queue = mivo_message_queue_alloc(16, sizeof(InputTestAppEvent));
    app->gui = mivo::record_open(records::gui);
    app->desktop = mivo::record_open(records::desktop);
    desktop_pin_current_app(app->desktop, true);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->front_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->front_label), AlignCenter);
    label_set_text(app->front_label, "Look at back display");
    // A full-size parent for the three back display labels, so the teardown frees this one widget
    // and not each label.
    app->back_window = widget_alloc(&gui_layer_get_root_widget(layer, GuiDisplayIdBack)->obj);
    widget_set_size(app->back_window, LV_PCT(100), LV_PCT(100));
    app->header_label = label_alloc(app->back_window);
    widget_set_align(label_get_base(app->header_label), AlignTopMid);
    label_set_text(app->header_label, "Input Test");
    app->content_label = label_alloc(app->back_window);
    widget_set_align(label_get_base(app->content_label), AlignLeftMid);
    label_set_line_spacing(app->content_label, 2);
    app->footer_label = label_alloc(app->back_window);
    widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
    label_set_text(app->footer_label, "Hold 'Back' to exit");
    gui_layer_add_input_callback(layer, input_test_input_callback, app);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            input_test_queue_callback, app);
    // Shows the zero counts before the first key arrives.
    input_test_draw(app);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // With the input callback gone nothing more is offered to the queue. It is then unsubscribed
    // from the loop before it is freed, and the loop goes after it.
    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, input_test_input_callback);
    label_free(app->front_label);
    widget_free(app->back_window);
    gui_unlock(app->gui);
    // Undoes the pin from the start while the desktop record is still open.
    desktop_pin_current_app(app->desktop, false);
    mivo_record_close(RECORD_DESKTOP);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}

} // extern "C"
