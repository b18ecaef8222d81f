/**
 * @file power_on.cpp
 * power_on has no event loop: other threads (the GUI's input, the link's
 * hub, the kernel timer task, the loader's exit signal) set its thread
 * flags and it waits.
 */
#include "power_on/power_on.h"

#include "back_display/back_display.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"
#include "core/timer.h"
#include "front_display/front_display.h"
#include "gui/gui.h"
#include "gui_modules/anim_image.h"
#include "gui_modules/label.h"
#include "input/input.h"
#include "intercom/intercom.h"
#include "power/power.h"
#include "storage/storage.h"

#define TAG "PowerON"

namespace {

// One bit each (1, 2, 4 and 8), so several events can be pending in the thread's flags at once and
// still be told apart.
constexpr uint32_t kFlagStart = 1U << 0;
constexpr uint32_t kFlagPowerOff = 1U << 1;
constexpr uint32_t kFlagLinkInSync = 1U << 2;
constexpr uint32_t kFlagExit = 1U << 3;

// Created with all members zeroed. A null label or animation means that it was never made or is
// already freed, and the cleanup loops depend on that.
struct PowerOnApp {
    Gui* gui;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Input* input;
    Power* power;
    Storage* storage;
    MivoThread* thread;
    MivoTimer* back_to_transport_timer;
    Intercom* intercom;
    MivoPubSubSubscription* intercom_event_sub;
    Label* labels[GuiDisplayIdMax];
    AnimImage* animations[GuiDisplayIdMax];
};

// The only thing the callbacks do to the flow. Widgets, storage and power are handled on the
// application's own thread after it wakes, so app->thread must be set before a callback is
// registered.
void power_on_set_flag(PowerOnApp* app, uint32_t flag) {
    mivo_thread_flags_set(mivo_thread_get_id(app->thread), flag);
}

// Runs on the signalling thread (the loader's). A start request during the
// flow (the command line, the HTTP API) stops it like any application; the
// flow ends unanswered, as on a long Back on USB power, and shows again at
// the next boot. Without it the desktop's stop found no handler and halted.
bool power_on_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    mivo_check(context != nullptr);
    if(signal != MivoSignalExit)
        return false;
    power_on_set_flag(static_cast<PowerOnApp*>(context), kFlagExit);
    return true;
}

// Sets the same flag as a long Back, so the timeout and the key share one path in power_on_run.
void power_on_timer_callback(void* context) {
    power_on_set_flag(static_cast<PowerOnApp*>(context), kFlagPowerOff);
}

void power_on_intercom_callback(void* message, void* context) {
    mivo_check(message != nullptr);
    mivo_check(context != nullptr);
    const auto* event = static_cast<const IntercomEvent*>(message);
    // Only a change into sync wakes the flow; losing sync is ignored.
    if(event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync)
        power_on_set_flag(static_cast<PowerOnApp*>(context), kFlagLinkInSync);
}

// Short and long presses are consumed even when they mean nothing here: a short Back sets no flag
// but still returns true. Other event types are passed on with false.
bool power_on_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<PowerOnApp*>(context);
    if(event->type != InputTypeShort && event->type != InputTypeLong)
        return false;
    if(event->type == InputTypeShort && event->key == InputKeyStart)
        power_on_set_flag(app, kFlagStart);
    else if(event->type == InputTypeLong && event->key == InputKeyBack)
        power_on_set_flag(app, kFlagPowerOff);
    return true;
}

Widget* power_on_root(PowerOnApp* app, uint32_t display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain),
                                     static_cast<GuiDisplayId>(display));
}

// The labels are kept per display, so that either the animations or an early end of the flow can
// remove them.
void power_on_show_starting(PowerOnApp* app) {
    gui_lock(app->gui);
    for(uint32_t display = 0; display < GuiDisplayIdMax; display++) {
        Label* label = label_alloc(power_on_root(app, display));
        label_set_text(label, "Starting...");
        widget_set_align(label_get_base(label), AlignCenter);
        app->labels[display] = label;
    }
    gui_unlock(app->gui);
}

// The caller must hold the GUI lock. The loop takes each entry by reference, so the null lands in
// the array itself; when power_on_free calls this again after the animations replaced the labels,
// nothing is freed twice.
void power_on_free_labels(PowerOnApp* app) {
    for(Label*& label : app->labels) {
        if(label != nullptr)
            label_free(label);
        label = nullptr;
    }
}

// Keys are connected only here, so Start and Back do nothing to the flow while the labels are
// shown. The labels are removed and the animations created under a single lock, which keeps a
// half-changed screen from being drawn.
void power_on_show_animations(PowerOnApp* app) {
    static const char* const paths[GuiDisplayIdMax] = {POWER_ON_FRONT_ANIMATION,
                                                       POWER_ON_BACK_ANIMATION};
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_on_input_callback,
                                 app);
    power_on_free_labels(app);
    for(uint32_t display = 0; display < GuiDisplayIdMax; display++) {
        AnimImage* animation = anim_image_alloc(power_on_root(app, display));
        if(anim_image_set_source(animation, paths[display])) {
            // The whole file once, then the loop queued behind it.
            anim_image_set_loop(animation, false);
            anim_image_set_range(animation, POWER_ON_LOOP_FIRST_FRAME, POWER_ON_LOOP_LAST_FRAME,
                                 true, true);
            anim_image_start(animation);
        }
        // Stored even if its file could not be set, so power_on_free still releases it; it is just
        // not started.
        app->animations[display] = animation;
    }
    gui_unlock(app->gui);
}

void power_on_write_marker(PowerOnApp* app) {
    File* file = storage_file_alloc(app->storage);
    // The file stays empty, as its existence alone marks the flow as completed. Close is tried
    // only after a successful open, and a failure of either is logged without stopping the flow.
    if(!storage_file_open(file, POWER_ON_DONE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
       !storage_file_close(file)) {
        MIVO_LOG_W(TAG, "Failed to create file");
    }
    storage_file_free(file);
}

PowerOnApp* power_on_alloc() {
    auto* app = new PowerOnApp{};
    app->gui = mivo::record_open(records::gui);
    app->front_display = mivo::record_open(records::front_display);
    app->back_display = mivo::record_open(records::back_display);
    app->input = mivo::record_open(records::input);
    app->power = mivo::record_open(records::power);
    app->storage = mivo::record_open(records::storage);
    app->thread = mivo_thread_get_current();
    // From here on the exit signal can arrive at any moment, which is why the thread is stored
    // first.
    mivo_thread_set_signal_callback(app->thread, power_on_signal_callback, app);
    app->back_to_transport_timer =
        mivo_timer_alloc(power_on_timer_callback, MivoTimerTypeOnce, app);
    // 900000 ms is 15 minutes, counted from here, so time spent waiting for the link is included.
    mivo_timer_start(app->back_to_transport_timer, mivo_ms_to_ticks(POWER_ON_TIMEOUT_MS));
    app->intercom = mivo::record_open(records::intercom);
    app->intercom_event_sub =
        mivo_pubsub_subscribe(intercom_get_pubsub(app->intercom), power_on_intercom_callback, app);
    return app;
}

// The callbacks hold a bare pointer to app, so the signal, key, intercom and timer sources are all
// disconnected before it is deleted.
void power_on_free(PowerOnApp* app) {
    mivo_thread_set_signal_callback(app->thread, nullptr, nullptr);
    gui_lock(app->gui);
    for(AnimImage*& animation : app->animations) {
        if(animation != nullptr)
            anim_image_free(animation);
        animation = nullptr;
    }
    power_on_free_labels(app);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain),
                                    power_on_input_callback);
    gui_unlock(app->gui);
    // Needs the intercom's pubsub, so it comes before that record is closed.
    mivo_pubsub_unsubscribe(intercom_get_pubsub(app->intercom), app->intercom_event_sub);
    mivo_record_close(RECORD_STORAGE);
    mivo_record_close(RECORD_POWER);
    mivo_record_close(RECORD_INPUT);
    mivo_record_close(RECORD_BACK_DISPLAY);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_INTERCOM);
    mivo_timer_free(app->back_to_transport_timer);
    delete app;
}

// Runs the flow in two waits: first for the link, then for an answer to the animations. Each
// return before the end leaves the marker unwritten.
void power_on_run(PowerOnApp* app) {
    // Subscribed first, asked second: a sync reached in between still counts.
    if(!intercom_is_in_sync(app->intercom)) {
        power_on_show_starting(app);
        // Exit is part of this wait too, so the application can be stopped even if the link never
        // gets in sync. If both flags are set, exit wins.
        const uint32_t flags =
            mivo_thread_flags_wait(kFlagLinkInSync | kFlagExit, MivoFlagWaitAny, MivoWaitForever);
        if(flags & kFlagExit)
            return;
    }
    if(storage_file_exists(app->storage, POWER_ON_DONE_PATH))
        return;
    power_on_show_animations(app);
    // Several flags may come back together, and the tests below rank them Start, exit, power off.
    // Start with power off (1 | 2 = 3) completes the flow; exit with power off (8 | 2 = 10)
    // returns without switching off.
    const uint32_t flags = mivo_thread_flags_wait(kFlagStart | kFlagPowerOff | kFlagExit,
                                                  MivoFlagWaitAny, MivoWaitForever);
    if(!(flags & kFlagStart) && (flags & kFlagExit))
        return;
    if(!(flags & kFlagStart) && (flags & kFlagPowerOff)) {
        // On USB power the device cannot switch off: the flow simply ends
        // unanswered and shows again at the next boot.
        if(!power_off(app->power))
            MIVO_LOG_I(TAG, "Power off refused on USB power");
        return;
    }
    // Reached only when Start was pressed. On the other paths the timer is left to power_on_free.
    mivo_timer_stop(app->back_to_transport_timer);
    power_on_write_marker(app);
}

} // namespace

extern "C" int32_t power_on_app(void* context) {
    (void)context;
    PowerOnApp* app = power_on_alloc();
    power_on_run(app);
    power_on_free(app);
    return 0;
}
