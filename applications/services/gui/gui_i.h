/**
 * @file gui_i.h
 * GUI service internals.
 */
#pragma once

#include "gui.h"

#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"

// The display services receive finished frames. A build without one of them
// (GUI_HAVE_FRONT_DISPLAY / GUI_HAVE_BACK_DISPLAY unset) drops that
// display's frames.
#if GUI_HAVE_FRONT_DISPLAY
#if __has_include("front_display.h")
#include "front_display/front_display.h"
#else
extern "C" {
typedef struct FrontDisplaySrv FrontDisplaySrv;
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);
}
#endif
#define GUI_RECORD_FRONT_DISPLAY "front_display"
#endif

#if GUI_HAVE_BACK_DISPLAY
#if __has_include("back_display.h")
#include "back_display/back_display.h"
#else
extern "C" {
typedef struct BackDisplaySrv BackDisplaySrv;
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame);
uint32_t back_display_get_width(BackDisplaySrv* display);
uint32_t back_display_get_height(BackDisplaySrv* display);
}
#endif
#define GUI_RECORD_BACK_DISPLAY "back_display"
#endif

// The power record is only held, never called: its type is all the gui
// needs of it.
typedef struct Power Power;
inline constexpr mivo::Record<Power> gui_record_power{"power"};

#define GUI_FRONT_WIDTH 72
#define GUI_FRONT_HEIGHT 16
#define GUI_BACK_WIDTH 160
#define GUI_BACK_HEIGHT 80
#define GUI_STATUS_BAR_WIDTH 12
#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_MS 8

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver;
    uint32_t draw_buffer_size;
} GuiDisplay;

struct GuiLayer {
    GuiInputItem* input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

struct Gui {
    Power* power;
    MivoEventLoop* event_loop;
    MivoMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
    MivoPubSub* input_events;
    MivoPubSubSubscription* input_subscription;
};

#ifdef __cplusplus
extern "C" {
#endif
/** One event through the layers (under the lock); true when consumed. */
bool gui_dispatch_input(Gui* gui, const InputEvent* event);
#ifdef __cplusplus
}
#endif
