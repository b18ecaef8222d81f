// The dummy application.
#include "dummy/dummy.h"

#include "audio/audio.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/label.h"

// Puts a text on each display and reacts to short presses of Back and Start. The input callback
// only sets a bit on the event loop; the custom event callback then stops the loop or plays the
// sound, which keeps audio_play_file out of input handling. Both callbacks share one Dummy, which
// must stay allocated until the input callback is removed and the loop has returned.
#define TAG "Dummy"

namespace {

// Separate bits, not running numbers: with both pending the callback gets 1 | 2 = 3 and handles
// each in turn, so a further event would need the value 4.
enum : uint32_t {
    DummyCustomEventExit = 1,
    DummyCustomEventSound = 2,
};

struct Dummy {
    MivoEventLoop* event_loop;
    Audio* audio;
    Gui* gui;
    Label* labels[GuiDisplayIdMax];
    bool exit_on_back;
};

bool dummy_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<Dummy*>(context);
    if(event->type != InputTypeShort)
        return false;
    if(event->key == InputKeyBack) {
        mivo_event_loop_set_custom_event(app->event_loop, DummyCustomEventExit);
        return true;
    }
    if(event->key == InputKeyStart) {
        mivo_event_loop_set_custom_event(app->event_loop, DummyCustomEventSound);
        return true;
    }
    return false;
}

void dummy_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<Dummy*>(context);
    if(events & DummyCustomEventExit) {
        if(app->exit_on_back)
            mivo_event_loop_stop(app->event_loop);
        else
            MIVO_LOG_I(TAG, "Back ignored");
    }
    if((events & DummyCustomEventSound) && !audio_play_file(app->audio, DUMMY_SOUND_PATH))
        MIVO_LOG_W(TAG, "Cannot play %s", DUMMY_SOUND_PATH);
}

} // namespace

extern "C" int32_t dummy_app(void* context) {
    const char* text = static_cast<const char*>(context);
    auto* app = static_cast<Dummy*>(memmgr_calloc(1, sizeof(Dummy)));
    // A null argument or "" gives true and the default text; "abc" gives false, so "abc" is shown
    // and Back is just logged.
    app->exit_on_back = text == nullptr || text[0] == '\0';
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop, dummy_custom_event_callback, app);
    app->audio = mivo::record_open(records::audio);
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    for(size_t d = 0; d < GuiDisplayIdMax; d++) {
        app->labels[d] =
            label_alloc(gui_layer_get_root_widget(layer, static_cast<GuiDisplayId>(d)));
        widget_set_align(label_get_base(app->labels[d]), AlignCenter);
        label_set_text(app->labels[d], app->exit_on_back ? "Hello There" : text);
    }
    gui_layer_add_input_callback(layer, dummy_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // The input callback goes before the labels and app are freed, as it reads app->event_loop for
    // each key it takes.
    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, dummy_input_callback);
    for(Label* label : app->labels)
        label_free(label);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_AUDIO);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}
