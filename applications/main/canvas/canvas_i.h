// The canvas application's object and its requests.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "canvas/canvas.h"
#include "core/api_lock.h"
#include "core/event_loop.h"
#include "gui_modules/display_mirror.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"

struct CanvasElementsArray {
    std::vector<CanvasElement> elements;
};

typedef enum {
    CanvasAppEventUpdate = 0,
    CanvasAppEventClear = 1,
} CanvasAppEventType;

struct CanvasWidgetTimeoutContext {
    CanvasApp* canvas;
    char* id;              /**< its own copy */
    uint64_t remaining_ms; /**< still to wait after the running period */
};

struct CanvasWidget {
    MivoEventLoopTimer* timeout_timer;
    CanvasWidgetTimeoutContext* timeout_context;
    CanvasElementType type;
    GuiDisplayId display;
    union {
        Image* image;
        Label* text;
        Countdown* countdown;
    };
};

typedef std::unordered_map<std::string, CanvasWidget> CanvasWidgetsDict;

struct CanvasAppQueueEvent {
    CanvasAppEventType type;
    MivoApiLock lock;
    bool* result;
    char* app_id; /**< owned by the request; may be null for Clear */
    CanvasElementsArray* elements;
};

struct CanvasApp {
    MivoEventLoop* event_loop;
    MivoMessageQueue* event_queue;
    Gui* gui;
    CanvasWidgetsDict* widgets;
    DisplayMirror* display_mirror;
    struct Sntp* sntp;
    char* app_id;
    /** Set once the loop is told to stop: every later request is refused. */
    std::atomic<bool> ending;
};

/** Requests the queue holds. */
#define CANVAS_QUEUE_SIZE 8U
/** Longest period of one run of an element's time-out timer: longer
 *  time-outs are waited in parts, so no count of milliseconds wraps. */
#define CANVAS_TIMEOUT_PART_MS 0x7FFFFFFFULL

CanvasApp* canvas_app_alloc(void);
void canvas_app_free(CanvasApp* canvas);

/** Vertical nudge of a text in a font at an alignment; halts on a font
 *  outside the four the canvas takes. */
int32_t canvas_text_nudge(GuiFont font, Align align);
/** The anchor point of an alignment on a root of width x height. */
void canvas_anchor(Align align, int32_t width, int32_t height, int32_t* x, int32_t* y);
