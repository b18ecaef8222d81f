// The light sensor test application.
#include "light_sensor_test/light_sensor_test.h"

#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "debug_tools/debug_tools.h"
#include "gui/gui.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"
#include "light_sensor/light_sensor.h"

// Shows light sensor readings on the back display, fed by two paths. A periodic timer reads the
// raw counts and lux values and redraws; the light level instead comes from the sensor service's
// events, which are passed through a message queue. The timer and queue callbacks belong to the
// same event loop, so they change the readings in turn and need no lock besides the gui's. A short
// Back goes through the same queue and stops the loop.
#define TAG "LightSensorTest"

namespace {

// Timer period: readings and labels are refreshed about 62 times a second.
constexpr uint32_t kTickMs = 16;

enum : uint8_t {
    LightSensorTestAppEventExit = 0,
    LightSensorTestAppEventLightLevelUpdate = 1,
};

// Queue message, passed by value. light_level counts for level updates; an exit carries 0 there,
// which the queue callback does not read.
struct LightSensorTestAppEvent {
    uint8_t type;
    uint8_t light_level;
};

struct LightSensorTestApp {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    MivoEventLoopTimer* timer;
    Gui* gui;
    MivoPubSub* light_sensor_events;
    MivoPubSubSubscription* light_sensor_subscription;
    FlexLayout* flex;
    Label* label_light_raw_600nm;
    Label* label_light_raw_840nm;
    Label* label_lux_instant;
    Label* label_lux_mean;
    Label* label_light_level;
    // These five fields cache the last readings, so either path can redraw the whole screen
    // without reading the sensor again.
    uint16_t raw_600nm;
    uint16_t raw_840nm;
    float lux_instant;
    float lux_mean;
    uint8_t light_level;
};

// Leaves light_level alone, as that follows the events. The raw counts start at 0 from the zeroed
// memory and show that until a first read succeeds.
void light_sensor_test_read(LightSensorTestApp* app) {
    app->lux_instant = light_sensor_get_lux_instant();
    app->lux_mean = light_sensor_get_lux();
    // A failed read keeps the last count.
    light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm);
    light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
}

// Updates all five labels under one lock, so the screen does not mix two sets of readings. A lux
// value of 12.5 is shown as 12.50.
void light_sensor_test_draw(LightSensorTestApp* app) {
    gui_lock(app->gui);
    label_set_text_fmt(app->label_light_raw_600nm, "600nm: %d", app->raw_600nm);
    label_set_text_fmt(app->label_light_raw_840nm, "840nm: %d", app->raw_840nm);
    label_set_text_fmt(app->label_lux_instant, "Lux instant: %.2f",
                       static_cast<double>(app->lux_instant));
    label_set_text_fmt(app->label_lux_mean, "Lux mean: %.2f", static_cast<double>(app->lux_mean));
    label_set_text_fmt(app->label_light_level, "Light level: %d", app->light_level);
    gui_unlock(app->gui);
}

void light_sensor_test_timer_callback(void* context) {
    auto* app = static_cast<LightSensorTestApp*>(context);
    light_sensor_test_read(app);
    light_sensor_test_draw(app);
}

// Runs on the light sensor service's thread.
void light_sensor_test_events_callback(void* message, void* context) {
    auto* app = static_cast<LightSensorTestApp*>(context);
    const auto* event = static_cast<const LightSensorEvent*>(message);
    if(event->type != LightSensorEventTypeLightLevelChanged)
        return;
    // Copies the level into a message and does not write app->light_level here, which keeps that
    // field and the drawing on the event loop's side.
    LightSensorTestAppEvent out{LightSensorTestAppEventLightLevelUpdate, event->light_level};
    debug_tools_offer(app->event_queue, &out, TAG);
}

bool light_sensor_test_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<LightSensorTestApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    LightSensorTestAppEvent out{LightSensorTestAppEventExit, 0};
    debug_tools_offer(app->event_queue, &out, TAG);
    return true;
}

// Takes messages until the queue is empty, without waiting. Each level update is drawn at once
// with the cached lux and raw values; an exit lets the remaining messages be handled before the
// loop ends.
void light_sensor_test_queue_callback(void* object, void* context) {
    auto* app = static_cast<LightSensorTestApp*>(context);
    LightSensorTestAppEvent event;
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) ==
          MivoStatusOk) {
        if(event.type == LightSensorTestAppEventExit) {
            mivo_event_loop_stop(app->event_loop);
        } else {
            app->light_level = event.light_level;
            light_sensor_test_draw(app);
        }
    }
}

} // namespace

extern "C" int32_t light_sensor_test_app(void* context) {
    (void)context;
    auto* app = static_cast<LightSensorTestApp*>(memmgr_calloc(1, sizeof(LightSensorTestApp)));
    app->event_loop = mivo_event_loop_alloc();
    app->event_queue = mivo_message_queue_alloc(16, sizeof(LightSensorTestAppEvent));
    app->timer = mivo_event_loop_timer_alloc(app->event_loop, light_sensor_test_timer_callback,
                                             MivoEventLoopTimerTypePeriodic, app);
    app->gui = mivo::record_open(records::gui);
    // Events report changes, so without this first read the label would show 0 until the level
    // next changed.
    app->light_level = light_sensor_get_light_level();
    app->light_sensor_events = mivo::record_open(records::light_sensor_events);
    // The queue has to exist by now, because the service may call back from its own thread as soon
    // as this returns, or even before.
    app->light_sensor_subscription =
        mivo_pubsub_subscribe(app->light_sensor_events, light_sensor_test_events_callback, app);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    app->flex =
        flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), LV_FLEX_FLOW_COLUMN);
    Widget* column = flex_layout_get_base(app->flex);
    widget_set_size(column, LV_PCT(100), LV_PCT(100));
    app->label_light_raw_600nm = label_alloc(column);
    app->label_light_raw_840nm = label_alloc(column);
    app->label_lux_instant = label_alloc(column);
    // Has the only grow factor in this column, so this label takes up the spare height and pushes
    // the two below it down.
    flex_layout_set_child_widget_grow(app->flex, label_get_base(app->label_lux_instant), 2);
    app->label_lux_mean = label_alloc(column);
    app->label_light_level = label_alloc(column);
    gui_layer_add_input_callback(layer, light_sensor_test_input_callback, app);
    gui_unlock(app->gui);

    mivo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, MivoEventLoopEventIn,
                                            light_sensor_test_queue_callback, app);
    // Done once by hand so the labels have text before the first timer tick.
    light_sensor_test_read(app);
    light_sensor_test_draw(app);
    mivo_event_loop_timer_start(app->timer, kTickMs);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    // First of all, so the service's thread has no way to offer a message to the queue freed
    // below. The subscription is dropped while the events record is still open.
    mivo_pubsub_unsubscribe(app->light_sensor_events, app->light_sensor_subscription);
    mivo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, light_sensor_test_input_callback);
    // Takes the five labels in its column along. The timer has not been stopped, but its callback
    // runs from the loop, which has returned, so it cannot draw on them.
    flex_layout_free(app->flex);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    // The queue is unsubscribed before it is freed, and the timer, allocated on the loop, is freed
    // before the loop itself.
    mivo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    mivo_message_queue_free(app->event_queue);
    mivo_event_loop_timer_free(app->timer);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}
