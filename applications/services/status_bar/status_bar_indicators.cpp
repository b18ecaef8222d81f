/**
 * @file status_bar_indicators.cpp
 * The indicator widgets: full-width children of the status bar's column,
 * as tall as their icons.
 */
#include "status_bar/status_bar_indicators.h"

#include "core/check.h"

namespace {

// The image becomes a child of parent, so LVGL deletes it together with the parent and no
// destructor is needed here. Centring is an alignment, not a fixed position, so the image stays
// centred when the parent later takes its final size.
lv_obj_t* centred_image(lv_obj_t* parent, const char* path) {
    lv_obj_t* image = lv_image_create(parent);
    lv_image_set_src(image, path);
    lv_obj_center(image);
    return image;
}

// LVGL layouts skip a hidden object, so hiding a whole indicator also closes its gap in the
// column, while hiding an image inside one affects that image alone.
void set_hidden(lv_obj_t* obj, bool hidden) {
    if(hidden)
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

// LVGL objects are scrollable by default. An icon that slightly overflows its box could otherwise
// be scrolled or show scrollbars.
void indicator_base(lv_obj_t* obj) {
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

void ble_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    reinterpret_cast<BleStatusIndicator*>(obj)->image = centred_image(obj, STATUS_BAR_IMAGE_BLE);
}

// The image gets no source yet, because the state is still unknown. The object has to be hidden
// here: wifi_status_indicator_set_state returns early for an unchanged state, so a first call with
// Unknown would not hide it.
void wifi_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<WifiStatusIndicator*>(obj);
    indicator->image = lv_image_create(obj);
    lv_obj_center(indicator->image);
    indicator->state = WifiStatusIndicatorStateUnknown;
    set_hidden(obj, true);
}

// Both images sit on the same centre and both start visible. The owner has to call
// audio_status_indicator_set_volume after creation, which leaves exactly one of them shown.
void audio_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<AudioStatusIndicator*>(obj);
    indicator->sound_on_image = centred_image(obj, STATUS_BAR_IMAGE_SOUND_ON);
    indicator->sound_off_image = centred_image(obj, STATUS_BAR_IMAGE_SOUND_OFF);
}

void usb_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    reinterpret_cast<UsbStatusIndicator*>(obj)->image = centred_image(obj, STATUS_BAR_IMAGE_USB);
}

// Builds the tree that the setters rely on: the battery image and the label are stacked in a flex
// column, the bar lies inside the battery image, and the bolt lies inside the bar. The bolt and
// the error image both start visible, so the charging and error setters must each run once after
// creation.
void battery_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    indicator_base(obj);
    auto* indicator = reinterpret_cast<BatteryStatusIndicator*>(obj);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    indicator->battery_image = lv_image_create(obj);
    lv_image_set_src(indicator->battery_image, STATUS_BAR_IMAGE_BATTERY);
    // The bar fills the battery's outline, inside its inner spacing.
    indicator->charge_level_bar = lv_bar_create(indicator->battery_image);
    // Percent sizes refer to the battery image's content area, so the bar follows the icon's
    // dimensions. The paddings below then shrink the filled part, taking 3 + 2 pixels from the
    // height and 2 + 2 from the width.
    lv_obj_set_size(indicator->charge_level_bar, LV_PCT(100), LV_PCT(100));
    // With this range the percentage is the bar value as it stands, without scaling.
    lv_bar_set_range(indicator->charge_level_bar, 0, 100);
    lv_obj_set_style_bg_opa(indicator->charge_level_bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_pad_top(indicator->charge_level_bar, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(indicator->charge_level_bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_left(indicator->charge_level_bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(indicator->charge_level_bar, 2, LV_PART_MAIN);
    indicator->is_charging_state_image =
        centred_image(indicator->charge_level_bar, STATUS_BAR_IMAGE_BATTERY_CHARGING);
    // The white bolt inverts what lies under it: black on the white fill,
    // white on the empty part, so it shows at every charge.
    lv_obj_set_style_blend_mode(indicator->is_charging_state_image, LV_BLEND_MODE_DIFFERENCE,
                                LV_PART_MAIN);
    // A child of the battery image, not of the bar: the error state hides the bar together with
    // everything in it, bolt included, and this image has to remain visible.
    indicator->is_error_state_image =
        centred_image(indicator->battery_image, STATUS_BAR_IMAGE_BATTERY_ERROR);

    // Created after the battery image, so the flex column places the number below the icon.
    indicator->charge_level_label = lv_label_create(obj);
    lv_obj_set_style_text_font(indicator->charge_level_label,
                               lv_theme_get_font_small(indicator->charge_level_label),
                               LV_PART_MAIN);
    lv_obj_set_style_text_color(indicator->charge_level_label, lv_color_white(), LV_PART_MAIN);
    lv_obj_set_style_margin_top(indicator->charge_level_label, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_left(indicator->charge_level_label, 1, LV_PART_MAIN);
    lv_label_set_text(indicator->charge_level_label, "");
}

// Describes an indicator to LVGL. size must be the sizeof of the struct that the constructor casts
// to, since LVGL allocates that many bytes per object; with a smaller value the constructor would
// write past the allocation. The defaults make an indicator as wide as its parent and as tall as
// its content, and keep it out of the input group.
constexpr lv_obj_class_t indicator_class(void (*constructor)(const lv_obj_class_t*, lv_obj_t*),
                                         const char* name, uint32_t size) {
    return {
        .base_class = &widget_lvgl_class,
        .constructor_cb = constructor,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .user_data = nullptr,
        .name = name,
        .width_def = LV_PCT(100),
        .height_def = LV_SIZE_CONTENT,
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
        .instance_size = size,
        .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
    };
}

// Allocates the object as a child of parent, then initialises it, which runs the base class
// constructors before the indicator's own. The result is the same address seen as T, which holds
// only while T starts with its Widget and Widget starts with its LVGL object. The parent owns the
// new object. A null parent halts.
template <typename T> T* create(const lv_obj_class_t* cls, Widget* parent) {
    mivo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(cls, &parent->obj);
    lv_obj_class_init_obj(obj);
    return reinterpret_cast<T*>(obj);
}

} // namespace

extern "C" {

// Each descriptor pairs a constructor with the sizeof of its own struct; a new indicator needs
// both to match. LVGL keeps a pointer to the class in every object, so the descriptors have to
// stay alive as long as the objects do, as these globals do.
const lv_obj_class_t ble_status_indicator_lvgl_class =
    indicator_class(ble_constructor, "widget-ble-state-indicator", sizeof(BleStatusIndicator));
const lv_obj_class_t wifi_status_indicator_lvgl_class =
    indicator_class(wifi_constructor, "widget-wifi-state-indicator", sizeof(WifiStatusIndicator));
const lv_obj_class_t audio_status_indicator_lvgl_class = indicator_class(
    audio_constructor, "widget-audio-state-indicator", sizeof(AudioStatusIndicator));
const lv_obj_class_t usb_status_indicator_lvgl_class =
    indicator_class(usb_constructor, "widget-usb-state-indicator", sizeof(UsbStatusIndicator));
const lv_obj_class_t battery_status_indicator_lvgl_class = indicator_class(
    battery_constructor, "widget-battery-state-indicator", sizeof(BatteryStatusIndicator));

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    return create<BleStatusIndicator>(&ble_status_indicator_lvgl_class, parent);
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    return create<WifiStatusIndicator>(&wifi_status_indicator_lvgl_class, parent);
}

void wifi_status_indicator_set_state(WifiStatusIndicator* indicator,
                                     WifiStatusIndicatorState state) {
    mivo_check(indicator);
    // The unsigned cast also catches negative values. The check protects the table lookup below,
    // which has exactly four entries.
    mivo_check(static_cast<uint32_t>(state) <= WifiStatusIndicatorStateConnected);
    if(state == indicator->state)
        return;
    indicator->state = state;
    // Indexed by WifiStatusIndicatorState, so the entries must stay in the enum's order. Unknown
    // has no image.
    static const char* const images[] = {
        nullptr,
        STATUS_BAR_IMAGE_WIFI_DISCONNECTED,
        STATUS_BAR_IMAGE_WIFI_CONNECTING,
        STATUS_BAR_IMAGE_WIFI_CONNECTED,
    };
    // On a change to Unknown the old source stays in place and only the visibility changes. Going
    // from Connected to Unknown and back hides the icon, then sets the connected image again and
    // shows it.
    if(images[state] != nullptr)
        lv_image_set_src(indicator->image, images[state]);
    set_hidden(&indicator->base.obj, state == WifiStatusIndicatorStateUnknown);
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    return create<AudioStatusIndicator>(&audio_status_indicator_lvgl_class, parent);
}

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    mivo_check(indicator);
    // The volume itself is not displayed, only whether there is any: 0.01 counts as on, while 0
    // and negative values count as off.
    const bool on = volume > 0.0f;
    set_hidden(indicator->sound_on_image, !on);
    set_hidden(indicator->sound_off_image, on);
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    return create<UsbStatusIndicator>(&usb_status_indicator_lvgl_class, parent);
}

void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
    mivo_check(indicator);
    set_hidden(&indicator->base.obj, !connected);
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    return create<BatteryStatusIndicator>(&battery_status_indicator_lvgl_class, parent);
}

void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator,
                                                uint32_t percent) {
    mivo_check(indicator);
    mivo_check(percent <= 100);
    // No animation, so the bar and the number below it change in the same step.
    lv_bar_set_value(indicator->charge_level_bar, static_cast<int32_t>(percent), LV_ANIM_OFF);
    lv_label_set_text_fmt(indicator->charge_level_label, "%u", static_cast<unsigned>(percent));
}

void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
    // The bolt is inside the bar, so during an error state it stays invisible even when charging
    // is true, and appears once the error is cleared.
    mivo_check(indicator);
    set_hidden(indicator->is_charging_state_image, !charging);
}

void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
    mivo_check(indicator);
    // Exactly one of the two is visible after this call. The number below the icon is left as it
    // was, and so are the bar's value and the bolt's own flag, which apply again when the error
    // ends.
    set_hidden(indicator->charge_level_bar, error);
    set_hidden(indicator->is_error_state_image, !error);
}

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) {
    mivo_check(indicator);
    return &indicator->base;
}

} // extern "C"
