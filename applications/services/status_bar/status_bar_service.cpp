/**
 * @file status_bar_service.cpp
 * "StatusBarSrv": hub subscribers only set event bits or queue an event;
 * every indicator change happens here, under the GUI lock.
 */
#include "core/check.h"
#include "core/record.h"
#include "status_bar_i.h"

namespace {

// WifiState values, as the Wi-Fi service numbers them.
enum : uint8_t {
    // These must match the Wi-Fi service's numbering, and are kept apart from
    // WifiStatusIndicatorState, which gives 2 and 3 the opposite meanings.
    kWifiUnknown = 0,
    kWifiDisconnected = 1,
    kWifiConnected = 2,
    kWifiConnecting = 3,
    kWifiDisconnecting = 4,
    kWifiReconnecting = 5,
};

// A full battery reads 100 whatever the gauge says: a charge of 97 with is_full_charged set shows
// 100. In the other case the charge passes through unchanged and must not exceed 100, because the
// indicator's setter halts above that.
uint32_t battery_charge(const PowerInfo& info) {
    return info.is_full_charged ? 100U : info.charge;
}

// Carries over only which value changed, not the value. The loop reads the current one later, so
// several updates that arrive before it runs merge into one bit and end in the newest reading.
// Other power events are ignored.
void status_bar_power_callback(void* message, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    switch(static_cast<const PowerEvent*>(message)->type) {
        case PowerEventChargingStateUpdate:
            mivo_event_loop_set_custom_event(status_bar->event_loop,
                                             StatusBarUpdateEventPowerChargingState);
            break;
        case PowerEventChargeAmountUpdate:
            mivo_event_loop_set_custom_event(status_bar->event_loop,
                                             StatusBarUpdateEventPowerChargeAmount);
            break;
        case PowerEventUsbConnectionStateUpdate:
            mivo_event_loop_set_custom_event(status_bar->event_loop,
                                             StatusBarUpdateEventUsbConnectionState);
            break;
        default:
            break;
    }
}

void status_bar_audio_callback(void* message, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate)
        mivo_event_loop_set_custom_event(status_bar->event_loop, StatusBarUpdateEventAudioVolume);
}

// events may hold several bits at once. With 9, that is charging state (1) and USB (8), the power
// info and the USB state are read and those two indicators change, while the charge and the volume
// stay as they are.
void status_bar_custom_event_callback(uint32_t events, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    PowerInfo info = {};
    float volume = 0.0f;
    bool usb = false;
    // The mask is 1 | 2, so one read serves both the charging state and the charge, and the two
    // come from the same snapshot.
    if(events & StatusBarUpdateEventAnyPower)
        power_get_info(status_bar->power, &info);
    if(events & StatusBarUpdateEventAudioVolume)
        volume = audio_get_volume(status_bar->audio);
    if(events & StatusBarUpdateEventUsbConnectionState)
        usb = power_is_usb_connected(status_bar->power);
    // Taken only after all values have been read, so drawing is not held up by calls into the
    // power and audio services, and their locks are never requested while this one is held.
    gui_lock(status_bar->gui);
    if(events & StatusBarUpdateEventPowerChargingState)
        battery_status_indicator_set_charging_state(status_bar->battery_status_indicator,
                                                    info.is_charging);
    if(events & StatusBarUpdateEventPowerChargeAmount)
        battery_status_indicator_set_charge_amount(status_bar->battery_status_indicator,
                                                   battery_charge(info));
    if(events & StatusBarUpdateEventUsbConnectionState)
        usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
    if(events & StatusBarUpdateEventAudioVolume)
        audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
    gui_unlock(status_bar->gui);
}

void status_bar_queue_callback(void* object, void* context) {
    auto* status_bar = static_cast<StatusBar*>(context);
    mivo_check(object == status_bar->event_queue);
    StatusBarEvent event;
    // Empties the queue without waiting (timeout 0), so one wake-up handles all queued states in
    // order and the last one decides the icon.
    while(mivo_message_queue_get(status_bar->event_queue, &event, 0) == MivoStatusOk) {
        // Skips the unknown event but keeps draining the ones behind it.
        if(event.type != StatusBarEventTypeWifi)
            continue;
        gui_lock(status_bar->gui);
        wifi_status_indicator_set_state(status_bar->wifi_status_indicator,
                                        status_bar_wifi_indicator_state(event.wifi.state));
        gui_unlock(status_bar->gui);
    }
}

// The caller must hold the GUI lock. The values come in as arguments so that no service has to be
// asked under that lock. Creation order is the order from top to bottom: BLE, Wi-Fi, sound, USB. A
// hidden indicator takes no room, so those below it move up.
void status_bar_build(StatusBar* status_bar, const PowerInfo& info, bool usb, float volume) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(status_bar->gui, GuiLayerIdSystem),
                                             GuiDisplayIdBack);
    Widget* column = widget_alloc(&root->obj);
    lv_obj_t* obj = &column->obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_size(obj, STATUS_BAR_WIDTH, LV_PCT(100));
    lv_obj_align(obj, LV_ALIGN_RIGHT_MID, 0, 0);
    widget_set_padding(column, 0, 0, 2, 1);
    lv_obj_set_style_pad_row(obj, 3, LV_PART_MAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    status_bar->column = column;

    status_bar->ble_status_indicator = ble_status_indicator_alloc(column);
    status_bar->wifi_status_indicator = wifi_status_indicator_alloc(column);
    status_bar->audio_status_indicator = audio_status_indicator_alloc(column);
    // Needed directly after creation, since the indicator starts with both sound images visible.
    audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
    status_bar->usb_status_indicator = usb_status_indicator_alloc(column);
    usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
    BatteryStatusIndicator* battery = battery_status_indicator_alloc(column);
    Widget* base = battery_status_indicator_get_base(battery);
    // Takes the battery out of the flex column; otherwise the layout would place it right below
    // the USB icon and override the bottom alignment that follows. It therefore stays put when the
    // Wi-Fi or USB icon comes and goes.
    widget_set_ignore_layout(base, true);
    lv_obj_align(&base->obj, LV_ALIGN_BOTTOM_MID, 0, 0);
    // The three setters give the battery its first complete state. This one hides the error image,
    // which is visible after construction.
    battery_status_indicator_set_error_state(battery, false);
    battery_status_indicator_set_charging_state(battery, info.is_charging);
    battery_status_indicator_set_charge_amount(battery, battery_charge(info));
    status_bar->battery_status_indicator = battery;
}

} // namespace

extern "C" {

// A lookup is needed because the two numberings differ: connected is 2 in the service and 3 in the
// indicator, connecting is 3 there and 2 here.
WifiStatusIndicatorState status_bar_wifi_indicator_state(uint8_t wifi_state) {
    switch(wifi_state) {
        case kWifiDisconnected:
            return WifiStatusIndicatorStateDisconnected;
        case kWifiConnected:
            return WifiStatusIndicatorStateConnected;
        // All three transitional states share one icon, so disconnecting also shows the connecting
        // image.
        case kWifiConnecting:
        case kWifiDisconnecting:
        case kWifiReconnecting:
            return WifiStatusIndicatorStateConnecting;
        // A value outside the list, such as 6, hides the indicator instead of reaching the
        // setter's range check.
        case kWifiUnknown:
        default:
            return WifiStatusIndicatorStateUnknown;
    }
}

// Runs on the caller's thread and touches no widget. When all 16 slots are taken, that thread
// waits until the loop has drained some.
void status_bar_post_wifi_state(StatusBar* status_bar, uint8_t wifi_state) {
    StatusBarEvent event = {};
    event.type = StatusBarEventTypeWifi;
    event.wifi.state = wifi_state;
    mivo_check(mivo_message_queue_put(status_bar->event_queue, &event, MivoWaitForever) ==
               MivoStatusOk);
}

// The order matters: the event loop and the queue come before the subscriptions whose callbacks
// use them, the subscriptions before the first read, and the widgets last. The indicator pointers
// are null until status_bar_build, so no loop callback may run before this function returns.
StatusBar* status_bar_alloc(void) {
    auto* status_bar = new StatusBar{};
    status_bar->event_loop = mivo_event_loop_alloc();
    status_bar->event_queue =
        mivo_message_queue_alloc(STATUS_BAR_EVENT_QUEUE_SIZE, sizeof(StatusBarEvent));
    status_bar->gui = mivo::record_open(records::gui);
    status_bar->power = mivo::record_open(records::power);
    status_bar->audio = mivo::record_open(records::audio);

    mivo_event_loop_subscribe_message_queue(status_bar->event_loop, status_bar->event_queue,
                                            MivoEventLoopEventIn, status_bar_queue_callback,
                                            status_bar);
    mivo_event_loop_set_custom_event_callback(status_bar->event_loop,
                                              status_bar_custom_event_callback, status_bar);
    // Subscribed before the first read: a change published in between is
    // taken by the loop once it runs, instead of being lost until the next.
    status_bar->power_subscription = mivo_pubsub_subscribe(power_get_pubsub(status_bar->power),
                                                           status_bar_power_callback, status_bar);
    status_bar->audio_subscription = mivo_pubsub_subscribe(audio_get_pubsub(status_bar->audio),
                                                           status_bar_audio_callback, status_bar);

    // These first values go straight into the new widgets. An event bit set in the meantime merely
    // causes a second read once the loop runs.
    PowerInfo info = {};
    power_get_info(status_bar->power, &info);
    const bool usb = power_is_usb_connected(status_bar->power);
    const float volume = audio_get_volume(status_bar->audio);

    // Comes before the widgets exist, which works because the callback only queues the state; the
    // queue is first read when the loop starts.
    status_bar_wifi_subscribe(status_bar);

    gui_lock(status_bar->gui);
    status_bar_build(status_bar, info, usb, volume);
    gui_unlock(status_bar->gui);
    return status_bar;
}

int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* status_bar = status_bar_alloc();
    // Published only after the object is complete, so whoever opens the record finds a finished
    // status bar.
    mivo_record_create(RECORD_STATUS_BAR, status_bar);
    mivo_event_loop_run(status_bar->event_loop);
    // Reached only if the loop returns, which would leave the indicators frozen; the service halts
    // instead.
    mivo_crash("Status bar loop ended");
}

} // extern "C"
