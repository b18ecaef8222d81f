// The animation player.
#include "animation_player/animation_player.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "gui/gui.h"
#include "gui_modules/anim_image.h"
#include "gui_modules/label.h"

// Plays one animation on the front display and reports on the back display whether it loaded. The
// input callback puts an exit byte into a message queue, the event loop's queue callback reads it
// and stops the loop, and animation_player_app then takes everything down. The input callback and
// the queue callback share the app structure as their context, so it is freed last.
#define TAG "AnimationPlayer"

namespace {

enum : uint8_t {
    AnimationPlayerAppEventExit = 0,
};

struct AnimationPlayerApp {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    Gui* gui;
    AnimImage* anim_image;
    Label* label;
};

bool animation_player_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<AnimationPlayerApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    // The queue holds single bytes, so the enum value is copied into a uint8_t whose address can
    // be handed over.
    uint8_t out = AnimationPlayerAppEventExit;
    debug_tools_offer(app->event_queue, &out, TAG);
    return true;
}

void animation_player_queue_callback(void* object, void* context) {
    auto* app = static_cast<AnimationPlayerApp*>(context);
    uint8_t event;
    // Reads with no wait until the queue is empty, so one call handles several waiting events.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) == MivoStatusOk)
        if(event == AnimationPlayerAppEventExit)
            mivo_event_loop_stop(app->event_loop);
}

} // namespace

extern "C" int32_t animation_player_app(void* context) {
    const char* arg = static_cast<const char*>(context);
    // Both a null argument and an empty one select the default path; the null test comes first so
    // that arg[0] is read only from a real string.
    const char* path = arg != nullptr && arg[0] != '\0' ? arg : ANIMATION_PLAYER_DEFAULT_PATH;
    auto* app = static_cast<AnimationPlayerApp*>(memmgr_calloc(1, sizeof(AnimationPlayerApp)));
    app->event_loop = mivo_event_loop_alloc();
    app->event_queue = mivo_message_queue_alloc(16, sizeof(uint8_t));
    app->gui = mivo::record_open(records::gui);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, animation_player_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    app->anim_image = anim_image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    // A failed load does not end the application: the label shows the error and the loop still
    // runs until Back.
    if(anim_image_set_source(app->anim_image, path)) {
        label_set_text(app->label, "Running animation");
        anim_image_start(app->anim_image);
    } else {
        MIVO_LOG_E(TAG, "Failed to load animation");
        label_set_text(app->label, "Failed to load animation");
    }
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            animation_player_queue_callback, app);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, animation_player_input_callback);
    // Also reached after a failed load, when the animation was never started.
    anim_image_stop(app->anim_image);
    anim_image_free(app->anim_image);
    label_free(app->label);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    // The subscription ties queue and loop together, so it is dissolved while both still exist.
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}
