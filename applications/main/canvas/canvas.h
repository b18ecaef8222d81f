/**
 * @file canvas.h
 * The canvas application: texts, images and countdowns pushed by one
 * client at a time, kept per element id on either display. While it runs
 * it is the record "CANVAS".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/mivo_string.h"
#include "gui/gui.h"
#include "gui_modules/countdown.h"
#include "gui_modules/widget.h"
#include "toolbox/color.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CANVAS "CANVAS"

typedef struct CanvasApp CanvasApp;

typedef enum {
    CanvasElementTypeImage = 0,
    CanvasElementTypeText = 1,
    CanvasElementTypeCountdown = 2,
} CanvasElementType;

typedef struct {
    char* id;              /**< owned; compared exactly */
    uint32_t timeout;      /**< seconds to show; 0 = no time-out */
    int64_t display_until; /**< Unix seconds (UTC); 0 or below = none */
    int16_t x;
    int16_t y;
    GuiDisplayId display;
    Align align;
    CanvasElementType type;
    union {
        struct {
            MivoString* file_path; /**< owned */
        } image;
        struct {
            char* text_str; /**< owned */
            GuiFont font;   /**< Bf4x5, Bf5x7CondensedNumerals, Bf5x7 or Bf7x10 */
            Color color;
            uint32_t width;           /**< pixels; 0 = as wide as the text */
            uint32_t scroll_rate_cpm; /**< pixel columns per minute; 0 = no scrolling */
        } text;
        struct {
            int64_t timestamp; /**< Unix seconds, UTC */
            Color color;
            CountdownDirection direction;
            CountdownShowHour hours;
        } countdown;
    };
} CanvasElement;

/** A growable array of elements that owns their texts. */
typedef struct CanvasElementsArray CanvasElementsArray;

/** An empty element of a type (its owned texts empty, not null). */
void canvas_element_init(CanvasElement* element, CanvasElementType type, const char* id);
/** Deep copy into an uninitialised destination. */
void canvas_element_clone(CanvasElement* destination, const CanvasElement* source);
/** Releases the element's texts. */
void canvas_element_clear(CanvasElement* element);

CanvasElementsArray* canvas_elements_array_alloc(void);
void canvas_elements_array_free(CanvasElementsArray* array);
/** Appends a deep copy of element. */
void canvas_elements_array_push_back(CanvasElementsArray* array, const CanvasElement* element);
size_t canvas_elements_array_size(const CanvasElementsArray* array);
const CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index);
/** Replaces destination's elements with deep copies of source's. */
void canvas_elements_array_set(CanvasElementsArray* destination, const CanvasElementsArray* source);
void canvas_elements_array_reset(CanvasElementsArray* array);

/** Application entry; the argument is ignored. */
int32_t canvas_app(void* context);

/** Shows or updates elements for client app_id and waits for the canvas
 *  thread; true when every element was applied. The caller keeps its
 *  array. False as well when the application ends before the request is
 *  taken. Halts on NULL canvas, app id or elements. */
bool canvas_show_elements(CanvasApp* canvas, const char* app_id,
                          const CanvasElementsArray* elements);

/** Clears everything and ends the application, unless another client owns
 *  the canvas (then false and nothing changes). app_id may be NULL. */
bool canvas_delete_elements(CanvasApp* canvas, const char* app_id);

/** True once the application has begun to end (after a delete, the Back key
 *  or the exit signal): from then on it refuses every request, and a caller
 *  that wants its elements shown waits for it to end and starts a new one.
 *  Halts on NULL canvas. */
bool canvas_is_ending(CanvasApp* canvas);

#ifdef __cplusplus
}
#endif
