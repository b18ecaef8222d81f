/**
 * @file status_bar_indicators.h
 * The status bar's indicator widgets (used under the GUI lock).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "gui_modules/widget.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Joined to the file names by literal concatenation, so STATUS_BAR_IMAGE_BLE is
   "/ext/apps_assets/status_bar/images/ble_6x8.bin". It has to remain a string literal for that,
   and needs its trailing slash. */
#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"
#define STATUS_BAR_IMAGE_BLE STATUS_BAR_IMAGES "ble_6x8.bin"
#define STATUS_BAR_IMAGE_WIFI_DISCONNECTED STATUS_BAR_IMAGES "wifi_disconnected_8x8.bin"
#define STATUS_BAR_IMAGE_WIFI_CONNECTING STATUS_BAR_IMAGES "wifi_connecting_8x8.bin"
#define STATUS_BAR_IMAGE_WIFI_CONNECTED STATUS_BAR_IMAGES "wifi_8x8.bin"
#define STATUS_BAR_IMAGE_SOUND_ON STATUS_BAR_IMAGES "sound_on_8x8.bin"
#define STATUS_BAR_IMAGE_SOUND_OFF STATUS_BAR_IMAGES "sound_off_8x8.bin"
#define STATUS_BAR_IMAGE_USB STATUS_BAR_IMAGES "usb_8x12.bin"
#define STATUS_BAR_IMAGE_BATTERY STATUS_BAR_IMAGES "battery_8x18.bin"
#define STATUS_BAR_IMAGE_BATTERY_CHARGING STATUS_BAR_IMAGES "battery_charging_4x7.bin"
#define STATUS_BAR_IMAGE_BATTERY_ERROR STATUS_BAR_IMAGES "battery_error_2x9.bin"

/* The values index the image table in wifi_status_indicator_set_state, whose range check ends at
   Connected, so a new state needs a table entry and a new upper bound. The numbering differs from
   the Wi-Fi service's, where 2 is connected and 3 is connecting: convert with
   status_bar_wifi_indicator_state, never with a cast. */
typedef enum {
    WifiStatusIndicatorStateUnknown = 0, /**< hidden */
    WifiStatusIndicatorStateDisconnected = 1,
    WifiStatusIndicatorStateConnecting = 2,
    WifiStatusIndicatorStateConnected = 3,
} WifiStatusIndicatorState;

/* In this and the following structs base must stay the first member, because the constructors and
   alloc functions cast between the LVGL object and the struct. The image pointers refer to LVGL
   children, which are deleted along with the indicator. */
typedef struct {
    Widget base;
    lv_obj_t* image;
} BleStatusIndicator;

typedef struct {
    Widget base;
    lv_obj_t* image;
    /* The state last applied, used to skip repeated updates. Change it through the setter only, or
       the icon and this field drift apart. */
    WifiStatusIndicatorState state;
} WifiStatusIndicator;

/* Two images on the same spot; the volume setter shows one and hides the other, so no image has to
   be reloaded on a change. */
typedef struct {
    Widget base;
    lv_obj_t* sound_on_image;
    lv_obj_t* sound_off_image;
} AudioStatusIndicator;

typedef struct {
    Widget base;
    lv_obj_t* image;
} UsbStatusIndicator;

/* The nesting matters to the setters: the bar and the error image are children of battery_image,
   the charging image is a child of the bar, and the label is a direct child of the indicator. */
typedef struct {
    Widget base;
    lv_obj_t* battery_image;
    lv_obj_t* charge_level_bar;
    lv_obj_t* charge_level_label;
    lv_obj_t* is_charging_state_image;
    lv_obj_t* is_error_state_image;
} BatteryStatusIndicator;

extern const lv_obj_class_t ble_status_indicator_lvgl_class;
extern const lv_obj_class_t wifi_status_indicator_lvgl_class;
extern const lv_obj_class_t audio_status_indicator_lvgl_class;
extern const lv_obj_class_t usb_status_indicator_lvgl_class;
extern const lv_obj_class_t battery_status_indicator_lvgl_class;

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
/** A state above 3 halts; the same state again changes nothing. */
void wifi_status_indicator_set_state(WifiStatusIndicator* indicator,
                                     WifiStatusIndicatorState state);

/* Shows both images until the first volume is set. */
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
/** volume 0 to 1: above 0 shows the sound-on image, else sound-off. */
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
/** Hidden while not connected. */
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);

/* Set the charge, charging and error states once after creation; until then both the bolt and the
   error image are visible. */
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);
/** percent 0 to 100 (above halts): bar and label. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator,
                                                uint32_t percent);
/* Shows or hides the bolt over the bar; it cannot be seen while the error state hides the bar. */
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
/** An error hides the bar and shows the error image. */
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);
/* For placing the indicator as a whole, as the status bar does to pin it to the bottom. The
   pointer lies inside the indicator and lives no longer than it does. */
Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);

#ifdef __cplusplus
}
#endif
