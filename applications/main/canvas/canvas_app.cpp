/**
 * @file canvas_app.cpp
 * The canvas thread: requests from other threads become widgets on the
 * Main layer of either display, one per element id.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "canvas_i.h"
#include "core/check.h"
#include "core/kernel.h"
#include "core/record.h"
#include "sntp/sntp.h"

namespace {

// How often the ending application looks whether its last holder has
// closed "CANVAS".
constexpr uint32_t kCanvasRemovePollMs = 10;

// From here on every request is refused; the loop ends after this round.
void canvas_end(CanvasApp* canvas) {
    // Set before the loop is stopped, so an update the loop still takes in this round already sees
    // the flag and is refused. The release store pairs with the acquire loads there and in
    // canvas_is_ending.
    canvas->ending.store(true, std::memory_order_release);
    mivo_event_loop_stop(canvas->event_loop);
}

Widget* canvas_root(CanvasApp* canvas, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(canvas->gui, GuiLayerIdMain), display);
}

Widget* canvas_widget_base(CanvasWidget& widget) {
    switch(widget.type) {
        case CanvasElementTypeImage:
            return image_get_base(widget.image);
        case CanvasElementTypeText:
            return label_get_base(widget.text);
        case CanvasElementTypeCountdown:
            return countdown_get_base(widget.countdown);
    }
    mivo_crash("Unknown canvas element type");
}

void canvas_widget_free_object(CanvasWidget& widget) {
    switch(widget.type) {
        case CanvasElementTypeImage:
            image_free(widget.image);
            break;
        case CanvasElementTypeText:
            label_free(widget.text);
            break;
        case CanvasElementTypeCountdown:
            countdown_free(widget.countdown);
            break;
    }
    // Only image is cleared, whatever the type, and the time-out callback checks only image as
    // well. Both rely on the three object pointers sharing their storage.
    widget.image = nullptr;
}

// The timer goes before its context, because its callback works on that context. Calling this for
// a widget without a time-out does nothing.
void canvas_widget_free_timeout(CanvasWidget& widget) {
    if(widget.timeout_timer != nullptr) {
        mivo_event_loop_timer_free(widget.timeout_timer);
        widget.timeout_timer = nullptr;
    }
    if(widget.timeout_context != nullptr) {
        std::free(widget.timeout_context->id);
        delete widget.timeout_context;
        widget.timeout_context = nullptr;
    }
}

// Takes the GUI lock itself and leaves the map entry in place, so the caller has to erase it.
void canvas_widget_destroy(CanvasApp* canvas, CanvasWidget& widget) {
    canvas_widget_free_timeout(widget);
    gui_lock(canvas->gui);
    canvas_widget_free_object(widget);
    gui_unlock(canvas->gui);
}

void canvas_destroy_all(CanvasApp* canvas) {
    // The entries are destroyed first and dropped together afterwards, so the map does not change
    // while it is being walked.
    for(auto& [id, widget] : *canvas->widgets)
        canvas_widget_destroy(canvas, widget);
    canvas->widgets->clear();
}

// The mirror fills the back display only while no element is shown there. This has to be called
// after every change to the set of widgets or to their displays.
void canvas_update_mirror(CanvasApp* canvas) {
    const bool back_used =
        std::any_of(canvas->widgets->begin(), canvas->widgets->end(),
                    [](const auto& entry) { return entry.second.display == GuiDisplayIdBack; });
    gui_lock(canvas->gui);
    widget_set_visible(display_mirror_get_base(canvas->display_mirror), !back_used);
    gui_unlock(canvas->gui);
}

// Splits a long wait into timer runs of at most CANVAS_TIMEOUT_PART_MS, which also keeps the value
// within the timer's 32 bits. The part is deducted before it runs, so remaining_ms is what is left
// after the current run. A wait of 2.5 parts runs as 1, 1 and 0.5.
void canvas_timer_start_part(CanvasWidgetTimeoutContext* context, MivoEventLoopTimer* timer) {
    const uint64_t part = std::min<uint64_t>(context->remaining_ms, CANVAS_TIMEOUT_PART_MS);
    context->remaining_ms -= part;
    mivo_event_loop_timer_start(timer, static_cast<uint32_t>(part));
}

void canvas_timeout_callback(void* context) {
    mivo_check(context != nullptr);
    auto* timeout = static_cast<CanvasWidgetTimeoutContext*>(context);
    CanvasApp* canvas = timeout->canvas;
    // Looks the widget up by id, since the map stores widgets by value and an update overwrites
    // the entry. It must exist: destroying a widget also frees its timer.
    auto found = canvas->widgets->find(timeout->id);
    mivo_check(found != canvas->widgets->end());
    CanvasWidget& widget = found->second;
    if(timeout->remaining_ms > 0) {
        canvas_timer_start_part(timeout, widget.timeout_timer);
        return;
    }
    mivo_check(widget.image != nullptr);
    // This frees the time-out context too, so timeout must not be used after this line. The
    // iterator is still good for the erase.
    canvas_widget_destroy(canvas, widget);
    canvas->widgets->erase(found);
    canvas_update_mirror(canvas);
    // Once the last element has expired there is nothing left to show, and the application ends by
    // itself.
    if(canvas->widgets->empty())
        canvas_end(canvas);
}

void canvas_place(CanvasApp* canvas, const CanvasElement* element, Widget* base) {
    Widget* root = canvas_root(canvas, element->display);
    // LVGL computes sizes lazily. Without this the root's width and height could be out of date
    // when the anchor is taken from them.
    lv_obj_update_layout(&root->obj);
    int32_t anchor_x = 0;
    int32_t anchor_y = 0;
    canvas_anchor(element->align, lv_obj_get_width(&root->obj), lv_obj_get_height(&root->obj),
                  &anchor_x, &anchor_y);
    int32_t nudge = 0;
    if(element->type == CanvasElementTypeText)
        nudge = canvas_text_nudge(element->text.font, element->align);
    widget_set_align(base, element->align);
    // An element's position counts from the display's top left corner, whereas an aligned widget
    // counts from its anchor, so the anchor is subtracted. On a 72x16 root, a centred element at
    // 36,8 has its anchor at 36,8 and ends up with offset 0,0. A centred Bf5x7 text gets 0,-1
    // because of the nudge.
    widget_set_pos(base, element->x - anchor_x, element->y - anchor_y + nudge);
}

// Under the GUI lock: the element's widget object, created or reused.
void canvas_apply_object(CanvasApp* canvas, const CanvasElement* element, CanvasWidget& widget,
                         bool created) {
    Widget* root = canvas_root(canvas, element->display);
    // widget still holds the old display here, as the caller updates it only after this function.
    // For a new widget the field has no meaning yet, hence the check of created.
    if(!created && widget.display != element->display) {
        // The element moves to the other display with its widget.
        lv_obj_set_parent(&canvas_widget_base(widget)->obj, &root->obj);
    }
    switch(element->type) {
        case CanvasElementTypeImage:
            if(created)
                widget.image = image_alloc(root);
            image_set_source(widget.image, mivo_string_get_cstr(element->image.file_path));
            break;
        case CanvasElementTypeText: {
            // Checked before the widget changes: a bad font halts anyway.
            (void)canvas_text_nudge(element->text.font, element->align);
            if(created)
                widget.text = label_alloc(root);
            Label* label = widget.text;
            label_set_text(label, element->text.text_str);
            label_set_font(label, element->text.font);
            label_set_text_color(label, element->text.color);
            // A reused label keeps its earlier settings, so both this choice and the scrolling one
            // below need their else branch to undo what a previous update had set.
            if(element->text.width != 0)
                widget_set_width(label_get_base(label), static_cast<int32_t>(element->text.width));
            else
                widget_set_width_content(label_get_base(label));
            if(element->text.scroll_rate_cpm != 0) {
                // The duration is calculated from the label, so text, font and width are set
                // before this.
                label_set_long_content_mode(
                    label, LabelLongContentModeScrollCircular,
                    label_calculate_scroll_duration(label, element->text.scroll_rate_cpm));
            } else {
                label_set_long_content_mode(label, LabelLongContentModeClip, 0);
            }
            break;
        }
        case CanvasElementTypeCountdown:
            if(created)
                widget.countdown = countdown_alloc(root);
            countdown_set_text_color(widget.countdown, element->countdown.color);
            countdown_begin(widget.countdown, element->countdown.timestamp,
                            element->countdown.direction, element->countdown.hours);
            break;
    }
    canvas_place(canvas, element, canvas_widget_base(widget));
}

// Milliseconds until the element expires; 0 = it does not.
uint64_t canvas_effective_timeout_ms(CanvasApp* canvas, const CanvasElement* element) {
    // Widened before the multiplication: 5000000 seconds are 5000000000 ms, more than 32 bits can
    // hold.
    if(element->timeout != 0)
        return static_cast<uint64_t>(element->timeout) * 1000U;
    if(element->display_until > 0) {
        const int64_t left = element->display_until - sntp_get_utc_timestamp(canvas->sntp);
        // A moment that has already passed counts as one second: with display_until 1000 and the
        // clock at 1005, left is -5 and the result is 1000 ms. Returning 0 instead would mean that
        // the element stays for good.
        return static_cast<uint64_t>(std::max<int64_t>(left, 1)) * 1000U;
    }
    return 0;
}

// Creates or updates the widget for one id. It works on a copy of the map entry and writes that
// back at the end, so a refused element leaves the map and the screen untouched.
bool canvas_element_update(CanvasApp* canvas, const CanvasElement* element) {
    mivo_check(element->id != nullptr);
    // An element may carry a duration or an end time, but not both.
    mivo_check(element->timeout == 0 || element->display_until <= 0);
    mivo_check(static_cast<uint32_t>(element->display) < GuiDisplayIdMax);
    auto found = canvas->widgets->find(element->id);
    const bool created = found == canvas->widgets->end();
    // An id keeps its type for as long as its widget exists. To change it, the client has to let
    // the old element expire or clear the canvas.
    if(!created && found->second.type != element->type)
        return false;
    CanvasWidget widget = {};
    if(!created)
        widget = found->second;
    widget.type = element->type;

    gui_lock(canvas->gui);
    canvas_apply_object(canvas, element, widget, created);
    gui_unlock(canvas->gui);
    widget.display = element->display;

    const uint64_t timeout_ms = canvas_effective_timeout_ms(canvas, element);
    if(timeout_ms != 0) {
        // Timer and context are made once and reused by later updates, which only set a new
        // remaining time. The context has its own copy of the id, because the request's elements
        // are freed when it is answered.
        if(widget.timeout_context == nullptr) {
            widget.timeout_context = new CanvasWidgetTimeoutContext{canvas, strdup(element->id), 0};
        }
        if(widget.timeout_timer == nullptr) {
            widget.timeout_timer =
                mivo_event_loop_timer_alloc(canvas->event_loop, canvas_timeout_callback,
                                            MivoEventLoopTimerTypeOnce, widget.timeout_context);
        }
        widget.timeout_context->remaining_ms = timeout_ms;
        canvas_timer_start_part(widget.timeout_context, widget.timeout_timer);
    } else {
        // An update without a time-out also cancels the one an earlier update had set.
        canvas_widget_free_timeout(widget);
    }
    (*canvas->widgets)[element->id] = widget;
    return true;
}

bool canvas_handle_update(CanvasApp* canvas, CanvasAppQueueEvent& event) {
    mivo_check(event.app_id != nullptr);
    if(canvas->app_id == nullptr) {
        canvas->app_id = strdup(event.app_id);
    } else if(std::strcmp(canvas->app_id, event.app_id) != 0) {
        // A new client takes the canvas over: everything the previous one showed is removed before
        // the first new element is applied.
        canvas_destroy_all(canvas);
        std::free(canvas->app_id);
        canvas->app_id = strdup(event.app_id);
    }
    bool result = true;
    // Elements are applied in order up to the first refusal. Those before it stay on the screen
    // although the caller gets false.
    for(const CanvasElement& element : event.elements->elements) {
        if(!canvas_element_update(canvas, &element)) {
            result = false;
            break;
        }
    }
    // Runs after a refusal as well, since elements applied before it, or a change of client, may
    // have altered the use of the back display.
    canvas_update_mirror(canvas);
    return result;
}

bool canvas_handle_clear(CanvasApp* canvas, const CanvasAppQueueEvent& event) {
    // Refuses only when both ids are known and differ. A request without an id clears any client's
    // canvas, and a canvas nobody has used yet can be ended by anyone.
    if(event.app_id != nullptr && canvas->app_id != nullptr &&
       std::strcmp(event.app_id, canvas->app_id) != 0) {
        return false;
    }
    canvas_destroy_all(canvas);
    canvas_update_mirror(canvas);
    canvas_end(canvas);
    return true;
}

// Frees what the request owns and answers its caller.
void canvas_answer(CanvasAppQueueEvent& event, bool result) {
    // The lock is released last: the caller then returns, and the variable that result points to
    // goes with its stack frame.
    if(event.elements != nullptr)
        canvas_elements_array_free(event.elements);
    std::free(event.app_id);
    *event.result = result;
    api_lock_unlock(event.lock);
}

// Requests still queued once the loop has stopped are answered false, so
// no caller waits for a canvas that is gone.
void canvas_refuse_queued(CanvasApp* canvas) {
    CanvasAppQueueEvent event;
    // A wait of 0 makes the call return at once on an empty queue, which ends the loop.
    while(mivo_message_queue_get(canvas->event_queue, &event, 0) == MivoStatusOk)
        canvas_answer(event, false);
}

void canvas_queue_callback(void* object, void* context) {
    mivo_check(context != nullptr);
    auto* canvas = static_cast<CanvasApp*>(context);
    mivo_check(object == canvas->event_queue);
    CanvasAppQueueEvent event;
    // Takes one request per call without waiting. The loop calls this because the queue has
    // something to read, so finding it empty halts.
    mivo_check(mivo_message_queue_get(canvas->event_queue, &event, 0) == MivoStatusOk);
    bool result = false;
    switch(event.type) {
        case CanvasAppEventUpdate:
            // Taken after the stop but before the loop has ended: shown on
            // a canvas about to go, it would be lost.
            result = !canvas->ending.load(std::memory_order_acquire) &&
                     canvas_handle_update(canvas, event);
            break;
        case CanvasAppEventClear:
            result = canvas_handle_clear(canvas, event);
            break;
    }
    canvas_answer(event, result);
}

bool canvas_input_callback(const InputEvent* event, void* context) {
    auto* canvas = static_cast<CanvasApp*>(context);
    // Only a short press of Back ends the canvas. The return value is false for each key, Back
    // included.
    if(event->type == InputTypeShort && event->key == InputKeyBack)
        canvas_end(canvas);
    return false;
}

} // namespace

// Vertical correction in pixels, negative meaning up. Bf5x7 gets 0 at the bottom, -1 in the middle
// and -2 at the top, while Bf7x10 gets 2, 0 and -2. Alignments that are neither bottom nor middle
// count as top. A font outside this list halts, which canvas_apply_object uses as a check.
int32_t canvas_text_nudge(GuiFont font, Align align) {
    const bool bottom =
        align == AlignBottomLeft || align == AlignBottomMid || align == AlignBottomRight;
    const bool middle = align == AlignLeftMid || align == AlignRightMid || align == AlignCenter;
    switch(font) {
        case GuiFontBf4x5:
        case GuiFontBf5x7CondensedNumerals:
        case GuiFontBf5x7:
            return bottom ? 0 : middle ? -1 : -2;
        case GuiFontBf7x10:
            return bottom ? 2 : middle ? 0 : -2;
        default:
            mivo_crash("Font not allowed on the canvas");
    }
}

// Gives the point of a width by height area that an alignment refers to, horizontally in the first
// switch and vertically in the second. For 72x16, AlignBottomMid gives 36,16 and AlignRightMid
// gives 72,8. Left and top fall into the defaults and give 0.
void canvas_anchor(Align align, int32_t width, int32_t height, int32_t* x, int32_t* y) {
    switch(align) {
        case AlignTopMid:
        case AlignBottomMid:
        case AlignCenter:
            *x = width / 2;
            break;
        case AlignTopRight:
        case AlignBottomRight:
        case AlignRightMid:
            *x = width;
            break;
        default:
            *x = 0;
    }
    switch(align) {
        case AlignLeftMid:
        case AlignRightMid:
        case AlignCenter:
            *y = height / 2;
            break;
        case AlignBottomLeft:
        case AlignBottomMid:
        case AlignBottomRight:
            *y = height;
            break;
        default:
            *y = 0;
    }
}

// Builds everything the callbacks touch, but sets no client: the first update claims the canvas by
// filling app_id.
CanvasApp* canvas_app_alloc(void) {
    auto* canvas = new CanvasApp{};
    canvas->event_loop = mivo_event_loop_alloc();
    canvas->event_queue = mivo_message_queue_alloc(CANVAS_QUEUE_SIZE, sizeof(CanvasAppQueueEvent));
    mivo_event_loop_subscribe_message_queue(canvas->event_loop, canvas->event_queue,
                                            MivoEventLoopEventIn, canvas_queue_callback, canvas);
    canvas->gui = mivo::record_open(records::gui);
    canvas->widgets = new CanvasWidgetsDict();
    canvas->sntp = mivo::record_open(records::sntp);
    gui_lock(canvas->gui);
    gui_layer_add_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_input_callback,
                                 canvas);
    canvas->display_mirror = display_mirror_alloc(canvas_root(canvas, GuiDisplayIdBack));
    // Visible from the start, as there is no element on the back display yet.
    widget_set_visible(display_mirror_get_base(canvas->display_mirror), true);
    gui_unlock(canvas->gui);
    return canvas;
}

void canvas_app_free(CanvasApp* canvas) {
    // Widgets go first, while the GUI record is still open and the event loop their timers belong
    // to still exists.
    canvas_destroy_all(canvas);
    gui_lock(canvas->gui);
    gui_layer_remove_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain),
                                    canvas_input_callback);
    display_mirror_free(canvas->display_mirror);
    gui_unlock(canvas->gui);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_SNTP);
    delete canvas->widgets;
    // The queue leaves the loop before either is freed. The requests still in it are answered in
    // between, because freeing the queue would drop them and leave their callers waiting.
    mivo_event_loop_unsubscribe(canvas->event_loop, canvas->event_queue);
    canvas_refuse_queued(canvas);
    mivo_message_queue_free(canvas->event_queue);
    mivo_event_loop_free(canvas->event_loop);
    std::free(canvas->app_id);
    delete canvas;
}

extern "C" int32_t canvas_app(void* context) {
    (void)context;
    CanvasApp* canvas = canvas_app_alloc();
    // Published only once the canvas is complete, so a client that finds the record can post at
    // once. A request made before the loop runs waits in the queue.
    mivo_record_create(RECORD_CANVAS, canvas);
    mivo_event_loop_run(canvas->event_loop);
    // Ended by the exit signal the loop takes itself.
    canvas->ending.store(true, std::memory_order_release);
    // A client that has just been answered may still hold the record; the
    // record goes once it has closed it. Until then requests are refused.
    canvas_refuse_queued(canvas);
    // Destroying the record fails while a client holds it. The queue is emptied on each round,
    // since a holder blocked on its request could not close the record.
    while(!mivo_record_destroy(RECORD_CANVAS)) {
        mivo_delay_ms(kCanvasRemovePollMs);
        canvas_refuse_queued(canvas);
    }
    canvas_app_free(canvas);
    return 0;
}
