// The Lottie player.
#include "lottie_player/lottie_player.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "gui/gui.h"
#include "gui_modules/label.h"
#include "gui_modules/lottie_animation.h"

#define TAG "LottiePlayer"

namespace {

// One key moves the offset by this much: Up, Up, Down from 0 gives 0.2, 0.4, 0.2. The sum is kept
// in float, so tiny rounding errors can build up over many keys.
constexpr float kStep = 0.2f;

// One byte wide, to match the sizeof(uint8_t) elements of the event queue that carries these
// values.
enum LottiePlayerEvent : uint8_t {
    LottiePlayerEventExit = 0,
    LottiePlayerEventIncOffset = 1,
    LottiePlayerEventDecOffset = 2,
};

struct LottiePlayer {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    MivoString* text_store;
    Gui* gui;
    LottieAnimation* lottie;
    Label* back_label;
    // Starts at 0 because the struct is allocated zeroed; the queue callback alone changes it.
    float offset;
};

// Maps short Back, Up and Down to a queued event and reports them as handled; other keys and press
// types return false. The offset and the widgets are left to the queue callback.
bool lottie_player_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<LottiePlayer*>(context);
    if(event->type != InputTypeShort)
        return false;
    uint8_t out;
    if(event->key == InputKeyBack)
        out = LottiePlayerEventExit;
    else if(event->key == InputKeyUp)
        out = LottiePlayerEventIncOffset;
    else if(event->key == InputKeyDown)
        out = LottiePlayerEventDecOffset;
    else
        return false;
    debug_tools_offer(app->event_queue, &out, TAG);
    return true;
}

void lottie_player_queue_callback(void* object, void* context) {
    auto* app = static_cast<LottiePlayer*>(context);
    uint8_t event;
    // A zero timeout ends the loop as soon as the queue is empty, so one call handles a whole
    // burst of keys.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) ==
          MivoStatusOk) {
        if(event == LottiePlayerEventExit) {
            // Stopping does not leave this callback: events queued behind the exit are still
            // applied before the run call can return.
            mivo_event_loop_stop(app->event_loop);
            continue;
        }
        app->offset += event == LottiePlayerEventIncOffset ? kStep : -kStep;
        // The text is built before the lock is taken, so the GUI is held up for the override
        // alone.
        lottie_player_format_slot(app->text_store, app->offset);
        gui_lock(app->gui);
        bool ok =
            lottie_animation_override_slot(app->lottie, mivo_string_get_cstr(app->text_store));
        gui_unlock(app->gui);
        if(ok)
            MIVO_LOG_I(TAG, "Offset %.1f", static_cast<double>(app->offset));
        else
            MIVO_LOG_E(TAG, "Failed to override slot");
    }
}

} // namespace

extern "C" {

// The slot gets a fixed, unanimated pair whose first number stays 0; %f prints six decimals, so an
// offset of 0.4 gives "k": [ 0.000000, 0.400000 ].
void lottie_player_format_slot(MivoString* text, float offset) {
    mivo_string_printf(text, "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}",
                       "wave_offset", 0.0, static_cast<double>(offset));
}

int32_t lottie_player_app(void* context) {
    const char* arg = static_cast<const char*>(context);
    // A null or empty argument falls back to the default file.
    const char* path = arg != nullptr && arg[0] != '\0' ? arg : LOTTIE_PLAYER_DEFAULT_PATH;
    auto* app = static_cast<LottiePlayer*>(memmgr_calloc(1, sizeof(LottiePlayer)));
    app->event_loop = mivo_event_loop_alloc();
    app->event_queue = mivo_message_queue_alloc(16, sizeof(uint8_t));
    app->text_store = mivo_string_alloc();
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // The queue already exists, so keys pressed before the loop runs wait in it.
    gui_layer_add_input_callback(layer, lottie_player_input_callback, app);
    app->lottie = lottie_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    app->back_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->back_label), AlignCenter);
    label_set_text_align(app->back_label, LV_TEXT_ALIGN_CENTER);
    label_set_line_spacing(app->back_label, 4);
    // A failed load does not end the application: the back display names the path and Back still
    // leaves.
    if(lottie_animation_set_source(app->lottie, path))
        label_set_text_fmt(app->back_label, "Playing animation:\n%s", path);
    else
        label_set_text_fmt(app->back_label, "Failed to load:\n%s", path);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            lottie_player_queue_callback, app);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    // The input callback goes first, since it posts into the queue and uses app, both freed below.
    gui_layer_remove_input_callback(layer, lottie_player_input_callback);
    lottie_animation_free(app->lottie);
    label_free(app->back_label);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_string_free(app->text_store);
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}

} // extern "C"
