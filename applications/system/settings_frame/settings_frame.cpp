/*
 * Gives an application with scenes its common frame: a window on the front display, a navigation
 * bar above a window on the back display, a scene manager and an event loop. Keys from the GUI
 * thread and events from other threads only enter two message queues; callbacks on the loop take
 * them out, so scene code handles them in the thread that runs the loop. Callers allocate, run,
 * then free. The frame must stay at one address between, as callbacks hold pointers to it, and the
 * config must outlive it because only its pointer is kept.
 */
#include "settings_frame.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

namespace {

// Longest wait of settings_frame_post_event; the two offer functions do not wait at all.
constexpr uint32_t kPostWaitMs = 1000;

SettingsFrame* settings_frame_checked(void* context) {
    mivo_check(context != nullptr);
    return static_cast<SettingsFrame*>(context);
}

// GUI thread, under the GUI lock: only a Short Back goes to the queue.
bool settings_frame_gui_input_callback(const InputEvent* event, void* context) {
    mivo_check(event != nullptr);
    SettingsFrame* frame = settings_frame_checked(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort)
        return false;
    // The result is ignored on purpose of the return below: a Back dropped by a full queue still
    // counts as consumed.
    settings_frame_offer_input(frame->input_queue, event, frame->config->tag);
    return true;
}

// Runs on the event loop and empties the queue in one call; the zero wait ends the loop when
// nothing is left.
void settings_frame_input_queue_callback(void* object, void* context) {
    SettingsFrame* frame = settings_frame_checked(context);
    mivo_check(object == frame->input_queue);
    InputEvent event;
    while(mivo_message_queue_get(frame->input_queue, &event, 0) == MivoStatusOk) {
        // Checked again because settings_frame_offer_input queues whatever event it is given, not
        // just what the GUI callback lets through.
        if(event.key == InputKeyBack && event.type == InputTypeShort)
            scene_manager_handle_back_event(frame->scene_manager);
    }
}

void settings_frame_event_queue_callback(void* object, void* context) {
    SettingsFrame* frame = settings_frame_checked(context);
    mivo_check(object == frame->event_queue);
    uint32_t event;
    while(mivo_message_queue_get(frame->event_queue, &event, 0) == MivoStatusOk) {
        // A configured handler takes the place of the scene manager, which then sees an event only
        // if the handler passes it on.
        if(frame->config->event_handler != nullptr)
            frame->config->event_handler(event, frame->context);
        else
            scene_manager_handle_custom_event(frame->scene_manager, event);
    }
}

// Runs in the thread that signals (the loader's).
bool settings_frame_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    SettingsFrame* frame = settings_frame_checked(context);
    switch(signal) {
        case MivoSignalExit:
            // Stops the loop directly, without going through the event queue.
            mivo_event_loop_stop(frame->event_loop);
            return true;
        case MivoSignalAboutToExit:
            // Queued, not handled here, so that the application reacts in its own thread. The
            // offer does not wait, so a full queue cannot hold up the signalling thread; the
            // signal is reported as handled either way.
            settings_frame_offer_event(frame, frame->config->about_to_exit_event);
            return true;
        default:
            return false;
    }
}

} // namespace

extern "C" {

// Builds everything but enters no scene: the caller does that before settings_frame_run. The
// queues must exist before the input callback is registered, since keys may be queued from then
// on, even before the loop runs.
void settings_frame_alloc(SettingsFrame* frame, const SettingsFrameConfig* config, void* context) {
    mivo_check(frame != nullptr && config != nullptr && config->tag != nullptr);
    mivo_check(config->scenes != nullptr && config->nav_image != nullptr);
    *frame = SettingsFrame{};
    frame->config = config;
    frame->context = context;
    frame->event_loop = mivo_event_loop_alloc();
    frame->input_queue = mivo_message_queue_alloc(config->input_queue_depth, sizeof(InputEvent));
    frame->event_queue = mivo_message_queue_alloc(config->event_queue_depth, sizeof(uint32_t));
    // Scenes receive the application's context, not the frame.
    frame->scene_manager = scene_manager_alloc(config->scenes, config->scene_count, context);
    frame->desktop = mivo::record_open(records::desktop);
    frame->gui = mivo::record_open(records::gui);
    frame->front_display = mivo::record_open(records::front_display);
    frame->back_display = mivo::record_open(records::back_display);

    {
        // Held to the end of this block, so the GUI does not see a half-built widget tree.
        GuiLock lock(frame->gui);
        GuiLayer* main = gui_get_layer(frame->gui, GuiLayerIdMain);
        gui_layer_add_input_callback(main, settings_frame_gui_input_callback, frame);
        Widget* front_root = gui_layer_get_root_widget(main, GuiDisplayIdFront);
        Widget* back_root = gui_layer_get_root_widget(main, GuiDisplayIdBack);

        frame->front_scene_window = widget_alloc(&front_root->obj);
        widget_set_size(frame->front_scene_window, LV_PCT(100), LV_PCT(100));

        frame->back_container = flex_layout_alloc(back_root, LV_FLEX_FLOW_COLUMN);
        // Zero means the layout keeps its own default spacing.
        if(config->back_spacing != 0)
            flex_layout_set_spacing(frame->back_container, config->back_spacing);
        Widget* column = flex_layout_get_base(frame->back_container);
        widget_set_size(column, LV_PCT(100), LV_PCT(100));

        frame->back_nav_bar = nav_bar_alloc(column);
        Widget* bar = nav_bar_get_base(frame->back_nav_bar);
        widget_set_size(bar, LV_PCT(100), config->nav_height);
        widget_set_padding(bar, config->nav_padding, config->nav_padding, 0, 0);
        nav_bar_set_header_image(frame->back_nav_bar, config->nav_image);
        if(config->nav_text != nullptr)
            nav_bar_set_header_text(frame->back_nav_bar, config->nav_text);
        if(config->nav_location != nullptr)
            nav_bar_push_location(frame->back_nav_bar, config->nav_location);
        // Grow 0 keeps the bar at nav_height, while grow 1 below gives the scene window all the
        // height that is left.
        flex_layout_set_child_widget_grow(frame->back_container, bar, 0);

        frame->back_scene_window = widget_alloc(&column->obj);
        widget_set_width(frame->back_scene_window, LV_PCT(100));
        flex_layout_set_child_widget_grow(frame->back_container, frame->back_scene_window, 1);
    }

    // Subscribing only connects the queues; their callbacks run once settings_frame_run starts the
    // loop, and pick up what was queued before.
    mivo_event_loop_subscribe_message_queue(frame->event_loop, frame->input_queue,
                                            MivoEventLoopEventIn,
                                            settings_frame_input_queue_callback, frame);
    mivo_event_loop_subscribe_message_queue(frame->event_loop, frame->event_queue,
                                            MivoEventLoopEventIn,
                                            settings_frame_event_queue_callback, frame);
}

// Undoes the set-up, to be called after the loop has ended. The scene manager goes first, while
// the windows, records and queues that scenes may use still exist.
void settings_frame_free(SettingsFrame* frame) {
    mivo_check(frame != nullptr && frame->event_loop != nullptr);
    if(frame->scene_manager != nullptr)
        scene_manager_free(frame->scene_manager);
    frame->scene_manager = nullptr;
    {
        GuiLock lock(frame->gui);
        // Must precede the freeing of the input queue, or a key could still be put into it.
        gui_layer_remove_input_callback(gui_get_layer(frame->gui, GuiLayerIdMain),
                                        settings_frame_gui_input_callback);
        widget_free(frame->front_scene_window);
        // The navigation bar and the back scene window are children of this layout's column, so
        // they are not freed separately.
        flex_layout_free(frame->back_container);
    }
    mivo_record_close(RECORD_DESKTOP);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_FRONT_DISPLAY);
    mivo_record_close(RECORD_BACK_DISPLAY);
    // Both queues leave the loop before they are freed, so it holds no subscription to a freed
    // object.
    mivo_event_loop_unsubscribe(frame->event_loop, frame->input_queue);
    mivo_event_loop_unsubscribe(frame->event_loop, frame->event_queue);
    mivo_message_queue_free(frame->input_queue);
    mivo_message_queue_free(frame->event_queue);
    mivo_event_loop_free(frame->event_loop);
    *frame = SettingsFrame{};
}

// Blocks until the loop is stopped. Call it from the application's own thread, because the signal
// callback is attached to the current one.
void settings_frame_run(SettingsFrame* frame) {
    mivo_check(frame != nullptr && frame->event_loop != nullptr);
    MivoThread* thread = mivo_thread_get_current();
    mivo_thread_set_signal_callback(thread, settings_frame_signal_callback, frame);
    // The first scene and its input callbacks are in place: keys from here
    // on are taken (a tester waits for this line before pressing).
    MIVO_LOG_I(frame->config->tag, "Taking input");
    mivo_event_loop_run(frame->event_loop);
    // Detached again so that a late signal does not reach a frame that is about to be freed.
    mivo_thread_set_signal_callback(thread, nullptr, nullptr);
}

// Does not wait, as the GUI callback calls it under the GUI lock and waiting would stall the
// display. Returns false if the key was dropped.
bool settings_frame_offer_input(MivoMessageQueue* queue, const InputEvent* event, const char* tag) {
    mivo_check(queue != nullptr && event != nullptr && tag != nullptr);
    if(mivo_message_queue_put(queue, event, 0) == MivoStatusOk)
        return true;
    MIVO_LOG_W(tag, "Input queue full, key %u dropped", static_cast<unsigned>(event->key));
    return false;
}

// For callers that must not block; false means the event was dropped and logged.
bool settings_frame_offer_event(SettingsFrame* frame, uint32_t event) {
    mivo_check(frame != nullptr && frame->event_queue != nullptr);
    if(mivo_message_queue_put(frame->event_queue, &event, 0) == MivoStatusOk)
        return true;
    MIVO_LOG_W(frame->config->tag, "Event queue full, event %lu dropped",
               static_cast<unsigned long>(event));
    return false;
}

// Waits up to a second for room. Meant for other threads: the loop's own thread is the one that
// empties the queue, so waiting there could not make room.
void settings_frame_post_event(SettingsFrame* frame, uint32_t event) {
    mivo_check(frame != nullptr && frame->event_queue != nullptr);
    // Bounded: a publisher must not hang on an application that has
    // stopped taking events while it unsubscribes.
    if(mivo_message_queue_put(frame->event_queue, &event, kPostWaitMs) != MivoStatusOk)
        MIVO_LOG_W(frame->config->tag, "Event queue full, event %lu dropped",
                   static_cast<unsigned long>(event));
}

void settings_frame_return_to_menu(SettingsFrame* frame) {
    mivo_check(frame != nullptr && frame->desktop != nullptr);
    // Hands over to the menu together with this application's id. The frame's loop is not stopped
    // here.
    desktop_replace_current_app(frame->desktop, "settings_menu", frame->config->appid);
}

// Takes no lock itself, so the caller has to hold the GUI lock, as for the other widget changes
// here.
void settings_frame_show_nav_bar(SettingsFrame* frame, bool show) {
    mivo_check(frame != nullptr && frame->back_nav_bar != nullptr);
    widget_set_visible(nav_bar_get_base(frame->back_nav_bar), show);
}

} // extern "C"
