/**
 * @file message.cpp
 * The message application: the desktop shows the loader's error text with
 * it when an application cannot be started.
 */
#include "message/message.h"

#include "core/event_loop.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/label.h"

namespace {

struct MessageApp {
    MivoEventLoop* event_loop;
    Gui* gui;
    Label* label;
};

// Consumes only a Short Back and returns false for other events. Stopping the loop lets
// message_app go on to message_free.
bool message_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<MessageApp*>(context);
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        mivo_event_loop_stop(app->event_loop);
        return true;
    }
    return false;
}

// The event loop is created before the input callback is registered, because a key may arrive as
// soon as the lock is released and the callback stops that loop. A null text selects the default.
MessageApp* message_alloc(const char* text) {
    auto* app = new MessageApp{};
    app->event_loop = mivo_event_loop_alloc();
    app->gui = mivo::record_open(records::gui);
    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, message_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    label_set_text(app->label, text != nullptr ? text : MESSAGE_DEFAULT_TEXT);
    gui_unlock(app->gui);
    return app;
}

void message_free(MessageApp* app) {
    gui_lock(app->gui);
    // Removed under the GUI lock and before the loop and the app are freed, since the callback
    // uses both.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    message_input_callback);
    label_free(app->label);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    delete app;
}

} // namespace

extern "C" int32_t message_app(void* context) {
    MessageApp* app = message_alloc(static_cast<const char*>(context));
    // Blocks until the loop is stopped; nothing is torn down before that.
    mivo_event_loop_run(app->event_loop);
    message_free(app);
    return 0;
}
