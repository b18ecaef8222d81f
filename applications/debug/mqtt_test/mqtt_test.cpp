// The MQTT test.
#include "mqtt_test/mqtt_test.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"

#define TAG "MqttTest"

namespace {

// Key presses, status changes and PINs all share these slots.
constexpr uint32_t kQueueSize = 16;

enum MqttTestAppEventType : uint32_t {
    MqttTestAppEventExit = 0,
    MqttTestAppEventStatusUpdate = 1,
    MqttTestAppEventPinCode = 2,
    MqttTestAppEventLink = 3,
    MqttTestAppEventUnlink = 4,
};

// Copied through the queue by value, so just the text's pointer travels. Whoever takes the event
// out must free the text; PIN events carry one, the others hold null.
struct MqttTestAppEvent {
    MqttTestAppEventType type;
    MivoString* str_param; /**< owned by the event */
};

struct MqttTestApp {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    Gui* gui;
    Label* front_label;
    FlexLayout* flex;
    Label* label_status;
    Label* label_id;
    Label* label_message;
    MqttClient* mqtt;
    MivoPubSubSubscription* mqtt_event_sub;
    // The status last drawn. A Link event is checked against it, on the same thread that draws.
    MqttClientStatus status;
    // Empty unless the last status drawn was connected and linked.
    MivoString* session_id;
};

// Never waits: the GUI thread holds its lock here and the MQTT thread must
// go on serving the broker. A full queue drops the event.
void mqtt_test_post(MqttTestApp* app, MqttTestAppEventType type, MivoString* text) {
    MqttTestAppEvent event = {type, text};
    if(mivo_message_queue_put(app->event_queue, &event, 0) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Event queue full, event %lu dropped", static_cast<unsigned long>(type));
        // The caller gave the text away with the call, so a dropped event must free it here or it
        // would leak.
        if(text != nullptr)
            mivo_string_free(text);
    }
}

// Asks the client for its present status instead of taking one from the event, so after several
// queued changes each redraw shows the newest state. It takes the GUI lock itself and is called
// without it, both for the first screen and for later updates.
void mqtt_test_draw_status(MqttTestApp* app) {
    app->status = mqtt_client_get_status(app->mqtt);
    if(app->status == MqttClientStatusConnectedLinked)
        mqtt_client_get_session_info(app->mqtt, app->session_id, nullptr, nullptr);
    else
        mivo_string_reset(app->session_id);
    const char* status_text = nullptr;
    const char* message_text = nullptr;
    mqtt_test_status_texts(app->status, &status_text, &message_text);
    gui_lock(app->gui);
    label_set_text(app->label_status, status_text);
    label_set_text(app->label_message, message_text);
    // This label also shows the link PIN. A redraw therefore replaces the PIN, with the session ID
    // once linked or with an empty text otherwise.
    if(mivo_string_empty(app->session_id))
        label_set_text(app->label_id, "");
    else
        label_set_text_fmt(app->label_id, "ID: %s", mivo_string_get_cstr(app->session_id));
    gui_unlock(app->gui);
    MIVO_LOG_I(TAG, "Status: %s", status_text);
}

// On the MQTT client's thread: only posts.
void mqtt_test_hub_callback(void* message, void* context) {
    auto* app = static_cast<MqttTestApp*>(context);
    const auto* event = static_cast<const MqttClientEvent*>(message);
    // The status event carries no value, as the drawing code reads it afresh. A PIN has to travel
    // with its event, in a new string that the event then owns; a null code becomes an empty
    // string. Other event types are ignored.
    if(event->type == MqttClientEventStatusChange)
        mqtt_test_post(app, MqttTestAppEventStatusUpdate, nullptr);
    else if(event->type == MqttClientEventLinkPin)
        mqtt_test_post(app, MqttTestAppEventPinCode,
                       mivo_string_alloc_set_str(event->code != nullptr ? event->code : ""));
}

// Posts without looking at the client's status: whether a PIN may be requested is decided on the
// application thread. Short and long Start are told apart by the press type; everything unmatched
// returns false.
bool mqtt_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<MqttTestApp*>(context);
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        mqtt_test_post(app, MqttTestAppEventExit, nullptr);
        return true;
    }
    if(event->key == InputKeyStart && event->type == InputTypeShort) {
        mqtt_test_post(app, MqttTestAppEventLink, nullptr);
        return true;
    }
    if(event->key == InputKeyStart && event->type == InputTypeLong) {
        mqtt_test_post(app, MqttTestAppEventUnlink, nullptr);
        return true;
    }
    return false;
}

// Takes one event per call, unlike a draining loop. The check relies on being called when a
// message is waiting and on no other reader emptying the queue; the drain in mqtt_test_app starts
// after the loop has ended.
void mqtt_test_queue_callback(void* object, void* context) {
    auto* app = static_cast<MqttTestApp*>(context);
    MqttTestAppEvent event;
    mivo_check(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) ==
               MivoStatusOk);
    switch(event.type) {
        case MqttTestAppEventStatusUpdate:
            mqtt_test_draw_status(app);
            break;
        case MqttTestAppEventPinCode:
            gui_lock(app->gui);
            label_set_text_fmt(app->label_id, "Link PIN: %s",
                               mivo_string_get_cstr(event.str_param));
            gui_unlock(app->gui);
            MIVO_LOG_I(TAG, "Link PIN: %s", mivo_string_get_cstr(event.str_param));
            break;
        case MqttTestAppEventLink:
            // Start pressed while disconnected, already linked or in error does nothing. The PIN
            // itself comes back later as a separate client event.
            if(app->status == MqttClientStatusConnectedNotLinked) {
                MIVO_LOG_I(TAG, "Requesting link PIN");
                mqtt_client_request_link_pin(app->mqtt);
            }
            break;
        case MqttTestAppEventUnlink:
            MIVO_LOG_I(TAG, "Unlinking");
            // Passed on whatever the status. The labels stay as they are until the client reports
            // a status change.
            mqtt_client_unlink(app->mqtt);
            break;
        case MqttTestAppEventExit:
            mivo_event_loop_stop(app->event_loop);
            break;
    }
    // Common end of every case: the text is freed here, so a case must not free it or keep its
    // pointer.
    if(event.str_param != nullptr)
        mivo_string_free(event.str_param);
}

} // namespace

extern "C" {

// Both out pointers are required. They receive string literals, which the caller must not free.
void mqtt_test_status_texts(MqttClientStatus status, const char** status_text,
                            const char** message_text) {
    mivo_check(status_text != nullptr && message_text != nullptr);
    switch(status) {
        case MqttClientStatusNotConnected:
            *status_text = "Not connected";
            *message_text = "";
            break;
        case MqttClientStatusConnectedNotLinked:
            *status_text = "Connected, not linked";
            *message_text = "Press start to request link pin";
            break;
        case MqttClientStatusConnectedLinked:
            *status_text = "Connected, linked";
            *message_text = "Hold start to unlink";
            break;
        // A status value unknown to this switch gets the error texts too, so both outputs are set
        // on every path.
        case MqttClientStatusError:
        default:
            *status_text = "Error";
            *message_text = "Certs missing";
            break;
    }
}

int32_t mqtt_test_app(void* context) {
    (void)context;
    auto* app = static_cast<MqttTestApp*>(memmgr_calloc(1, sizeof(MqttTestApp)));
    app->session_id = mivo_string_alloc();
    app->event_loop = mivo_event_loop_alloc();
    app->event_queue = mivo_message_queue_alloc(kQueueSize, sizeof(MqttTestAppEvent));
    app->gui = mivo::record_open(records::gui);
    app->mqtt = mivo::record_open(records::mqtt);
    // Client events may arrive from here on, before the labels exist. That works because the
    // callback just posts into the queue, which is already there, and the events wait until the
    // loop runs.
    app->mqtt_event_sub =
        mivo_pubsub_subscribe(mqtt_client_get_pubsub(app->mqtt), mqtt_test_hub_callback, app);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->front_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->front_label), AlignCenter);
    label_set_text(app->front_label, "Look at back display");
    app->flex =
        flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN);
    Widget* column = flex_layout_get_base(app->flex);
    widget_set_size(column, LV_PCT(100), LV_PCT(100));
    app->label_status = label_alloc(column);
    app->label_id = label_alloc(column);
    app->label_message = label_alloc(column);
    // Added after the widgets are built, still under the same lock.
    gui_layer_add_input_callback(layer, mqtt_test_input_callback, app);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            mqtt_test_queue_callback, app);
    // Draws the first screen directly, since no status change need arrive after subscribing. It
    // must follow the unlock because it takes the lock itself.
    mqtt_test_draw_status(app);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");

    mivo_event_loop_run(app->event_loop);

    // Both sources of events, the keys and the client subscription, are shut off before the queue
    // is emptied and freed, so nothing posts into it afterwards.
    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, mqtt_test_input_callback);
    label_free(app->front_label);
    flex_layout_free(app->flex);
    gui_unlock(app->gui);
    // Has to come before the record is closed, as it still needs the client's pubsub.
    mivo_pubsub_unsubscribe(mqtt_client_get_pubsub(app->mqtt), app->mqtt_event_sub);
    mivo_record_close(RECORD_MQTT);
    mivo_record_close(RECORD_GUI);
    // Events still queued may own texts.
    MqttTestAppEvent event;
    // Takes out what the loop no longer handled, for example a PIN that arrived behind the exit
    // event.
    while(mivo_message_queue_get(app->event_queue, &event, 0) == MivoStatusOk) {
        if(event.str_param != nullptr)
            mivo_string_free(event.str_param);
    }
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_free(app->event_loop);
    mivo_string_free(app->session_id);
    memmgr_free(app);
    return 0;
}

} // extern "C"
