/**
 * @file gui.h
 * GUI service: owns LVGL, its two displays (front 72 x 16 RGB888, back
 * 160 x 80 L8) and four layers per display, and delivers input events to
 * the widgets and callbacks on those layers.
 *
 * All LVGL work, by any thread, is done between gui_lock and gui_unlock.
 * The lock is not recursive: flush callbacks, widget input handlers and
 * layer input callbacks already run under it and must not take it again.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lvgl.h"

#include "input/input.h"
#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
/** Widget base of the widget modules: an LVGL object first. */
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

typedef enum {
    GuiFontArkNumeralsCondensed10 = 0,
    GuiFontArkNumeralsRegular10 = 1,
    GuiFontArkNumeralsSmall10 = 2,
    GuiFontArkRegular10 = 3,
    GuiFontArkRegular20 = 4,
    GuiFontBf4x5 = 5,
    GuiFontBf5x7CondensedNumerals = 6,
    GuiFontBf5x7 = 7,
    GuiFontBf7x10 = 8,
    GuiFontCubic12 = 9,
    GuiFontSomybmp7 = 10,
    GuiFontTiny6 = 11,
    GuiFontTiny5_8 = 12,
    GuiFontMax = 13,
} GuiFont;

/** Layer input callback; true when it consumed the event. Runs on the
 *  "Gui" thread under the GUI lock: copy the event and return. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

/** Thread entry of "Gui": builds the service and runs its loop. */
int32_t gui_srv(void* context);
/** Builds the service; creates the record "gui" last. */
Gui* gui_alloc(void);

void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
/** The layer's root object on a display (under the lock). */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
/** Halts with "Gui: Callback already registered" when the layer already
 *  holds this callback function. Newest callbacks are called first. */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
/** An unknown callback is ignored. */
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/** The display's frame as last rendered (read under the lock): front
 *  72 x 16 x 3 bytes B,G,R; back 160 x 80 grey bytes. */
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

/** Size in bytes of the display's frame buffer. */
size_t gui_display_get_frame_buffer_size(Gui* gui, GuiDisplayId display_id);

/** The display's LVGL display (for widgets that follow its refreshes). */
lv_display_t* gui_display_get_lvgl(Gui* gui, GuiDisplayId display_id);

/** LVGL font of a GuiFont below GuiFontMax. */
const lv_font_t* gui_font_to_lvgl(GuiFont font);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/** Holds the GUI lock for the scope it lives in. */
class GuiLock {
  public:
    explicit GuiLock(Gui* gui) : gui_(gui) {
        gui_lock(gui_);
    }
    GuiLock(const GuiLock&) = delete;
    GuiLock& operator=(const GuiLock&) = delete;
    ~GuiLock() {
        gui_unlock(gui_);
    }

  private:
    Gui* gui_;
};

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Gui> gui{RECORD_GUI};
} // namespace records
#endif
