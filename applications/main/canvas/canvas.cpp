/**
 * @file canvas.cpp
 * The canvas's public calls: elements and their arrays, and the requests
 * other threads post to the canvas thread.
 */
#include <cstdlib>
#include <cstring>

#include "canvas_i.h"
#include "core/api_call.h"
#include "core/check.h"

namespace {

// Implements the client side of the canvas: deep-copied elements, arrays that own them, and
// requests handed to the canvas thread. A request carries its own copies of the client id and
// elements, so the caller's data is never shared between threads. Posting blocks until the canvas
// thread has answered, and that thread frees the copies. Elements are plain C structs without
// destructors, so their strings live and die only through the init, clone and clear functions.
char* copy_text(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// The result lives on this stack frame and the canvas thread writes to it through the pointer.
// That works because the call returns only after the request's lock has been released, which the
// answering side does last.
bool canvas_post(CanvasApp* canvas, CanvasAppQueueEvent* event) {
    bool result = false;
    event->result = &result;
    mivo::api_call(canvas->event_queue, *event, event->lock);
    return result;
}

} // namespace

extern "C" {

void canvas_element_init(CanvasElement* element, CanvasElementType type, const char* id) {
    mivo_check(element);
    mivo_check(id);
    // Zeroing gives the defaults: no time-out, position 0,0 and, for a text, no fixed width and no
    // scrolling. The owned strings are set afterwards.
    std::memset(element, 0, sizeof(*element));
    element->id = copy_text(id);
    element->type = type;
    if(type == CanvasElementTypeImage)
        element->image.file_path = mivo_string_alloc();
    else if(type == CanvasElementTypeText)
        element->text.text_str = copy_text("");
}

void canvas_element_clone(CanvasElement* destination, const CanvasElement* source) {
    mivo_check(destination);
    mivo_check(source);
    *destination = *source;
    // The struct assignment has copied the source's pointers. Each owned one has to be replaced,
    // or both elements would free the same string. A countdown owns nothing beyond its id.
    destination->id = copy_text(source->id);
    if(source->type == CanvasElementTypeImage) {
        destination->image.file_path =
            mivo_string_alloc_set_str(mivo_string_get_cstr(source->image.file_path));
    } else if(source->type == CanvasElementTypeText) {
        destination->text.text_str = copy_text(source->text.text_str);
    }
}

// Pointers are nulled after the release, but the type stays. The element needs a new init or clone
// before it is used again.
void canvas_element_clear(CanvasElement* element) {
    mivo_check(element);
    std::free(element->id);
    element->id = nullptr;
    if(element->type == CanvasElementTypeImage) {
        mivo_string_free(element->image.file_path);
        element->image.file_path = nullptr;
    } else if(element->type == CanvasElementTypeText) {
        std::free(element->text.text_str);
        element->text.text_str = nullptr;
    }
}

CanvasElementsArray* canvas_elements_array_alloc(void) {
    return new CanvasElementsArray{};
}

void canvas_elements_array_free(CanvasElementsArray* array) {
    mivo_check(array);
    canvas_elements_array_reset(array);
    delete array;
}

void canvas_elements_array_push_back(CanvasElementsArray* array, const CanvasElement* element) {
    mivo_check(array);
    CanvasElement copy;
    canvas_element_clone(&copy, element);
    // The vector takes over the pointers of the copy, so the local must not be cleared here.
    array->elements.push_back(copy);
}

size_t canvas_elements_array_size(const CanvasElementsArray* array) {
    mivo_check(array);
    return array->elements.size();
}

const CanvasElement* canvas_elements_array_get(const CanvasElementsArray* array, size_t index) {
    mivo_check(array);
    mivo_check(index < array->elements.size());
    // The pointer leads into the vector's storage and is good only until the array is next changed
    // or freed.
    return &array->elements[index];
}

void canvas_elements_array_set(CanvasElementsArray* destination,
                               const CanvasElementsArray* source) {
    mivo_check(destination);
    mivo_check(source);
    // The destination is emptied before the source is read, so the two must be different arrays.
    canvas_elements_array_reset(destination);
    for(const CanvasElement& element : source->elements)
        canvas_elements_array_push_back(destination, &element);
}

void canvas_elements_array_reset(CanvasElementsArray* array) {
    mivo_check(array);
    // The vector's clear would drop the structs without freeing their strings, so each element is
    // cleared first.
    for(CanvasElement& element : array->elements)
        canvas_element_clear(&element);
    array->elements.clear();
}

bool canvas_show_elements(CanvasApp* canvas, const char* app_id,
                          const CanvasElementsArray* elements) {
    mivo_check(canvas);
    mivo_check(app_id);
    mivo_check(elements);
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventUpdate;
    event.app_id = copy_text(app_id);
    // The copy belongs to the request from here on. The canvas thread frees it together with the
    // id, whether the request succeeds or is refused.
    event.elements = canvas_elements_array_alloc();
    canvas_elements_array_set(event.elements, elements);
    return canvas_post(canvas, &event);
}

bool canvas_delete_elements(CanvasApp* canvas, const char* app_id) {
    mivo_check(canvas);
    // The element array stays null in this request, and the answering side skips it then.
    CanvasAppQueueEvent event = {};
    event.type = CanvasAppEventClear;
    event.app_id = copy_text(app_id);
    return canvas_post(canvas, &event);
}

bool canvas_is_ending(CanvasApp* canvas) {
    mivo_check(canvas);
    return canvas->ending.load(std::memory_order_acquire);
}

} // extern "C"
