/**
 * @file clock.cpp
 * The clock application: both labels are rewritten from the RTC twice a
 * second, so a second is never shown late by more than half of one.
 */
#include "clock/clock.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/label.h"
#include "mivo_hal_rtc.h"

namespace {

// Custom event bit: Back was pressed on the GUI thread.
constexpr uint32_t kClockEventExit = 1U << 0;

// Shows the time on both displays until Back is pressed. The entry function builds this object,
// runs its event loop and frees it when the loop stops. A periodic timer formats the RTC's time
// into the shared string and copies it to the labels under the GUI lock. Back travels the other
// way: the input callback posts a custom event, and the event's callback stops the loop.
struct Clock {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer;
    Gui* gui;
    Label* labels[GuiDisplayIdMax];
    MivoString* time_string;
};

void clock_refresh_text(Clock* clock) {
    DateTime now = {};
    mivo_hal_rtc_get_datetime(&now);
    clock_format_time(&now, clock->time_string);
}

void clock_timer_callback(void* context) {
    auto* clock = static_cast<Clock*>(context);
    // Formatted before the lock is taken, so the GUI is held up just for the label updates.
    clock_refresh_text(clock);
    gui_lock(clock->gui);
    for(Label* label : clock->labels)
        label_set_text(label, mivo_string_get_cstr(clock->time_string));
    gui_unlock(clock->gui);
}

bool clock_input_callback(const InputEvent* event, void* context) {
    auto* clock = static_cast<Clock*>(context);
    if(event->type == InputTypeShort && event->key == InputKeyBack) {
        // Posts an event instead of stopping the loop from the GUI thread; true marks the key as
        // handled.
        mivo_event_loop_set_custom_event(clock->event_loop, kClockEventExit);
        return true;
    }
    return false;
}

void clock_custom_event_callback(uint32_t events, void* context) {
    auto* clock = static_cast<Clock*>(context);
    if(events & kClockEventExit)
        mivo_event_loop_stop(clock->event_loop);
}

Clock* clock_alloc() {
    auto* clock = new Clock{};
    clock->event_loop = mivo_event_loop_alloc();
    clock->timer = mivo_event_loop_timer_alloc(clock->event_loop, clock_timer_callback,
                                               MivoEventLoopTimerTypePeriodic, clock);
    clock->time_string = mivo_string_alloc();
    clock->gui = mivo::record_open(records::gui);
    mivo_event_loop_set_custom_event_callback(clock->event_loop, clock_custom_event_callback,
                                              clock);
    // Fills the string before the labels are made, so they start with the time rather than staying
    // empty for the first 500 ms.
    clock_refresh_text(clock);
    gui_lock(clock->gui);
    GuiLayer* layer = gui_get_layer(clock->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, clock_input_callback, clock);
    for(uint32_t display = GuiDisplayIdFront; display < GuiDisplayIdMax; display++) {
        Label* label =
            label_alloc(gui_layer_get_root_widget(layer, static_cast<GuiDisplayId>(display)));
        label_set_text(label, mivo_string_get_cstr(clock->time_string));
        widget_set_align(label_get_base(label), AlignCenter);
        clock->labels[display] = label;
    }
    gui_unlock(clock->gui);
    // Started last, because the callback writes to every label.
    mivo_event_loop_timer_start(clock->timer, CLOCK_UPDATE_PERIOD_MS);
    return clock;
}

void clock_free(Clock* clock) {
    // The input callback holds the clock pointer, so it is removed under the lock before the
    // labels and the clock go.
    gui_lock(clock->gui);
    gui_layer_remove_input_callback(gui_get_layer(clock->gui, GuiLayerIdMain),
                                    clock_input_callback);
    for(Label* label : clock->labels)
        label_free(label);
    gui_unlock(clock->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_timer_stop(clock->timer);
    // The timer belongs to the loop and is freed before it.
    mivo_event_loop_timer_free(clock->timer);
    mivo_event_loop_free(clock->event_loop);
    mivo_string_free(clock->time_string);
    delete clock;
}

} // namespace

extern "C" void clock_format_time(const DateTime* datetime, MivoString* text) {
    mivo_check(datetime != nullptr);
    mivo_check(text != nullptr);
    // 9:05:07 on 3 February 2024 gives "   09:05:07" above "03-02-2024".
    mivo_string_printf(text, "   %02d:%02d:%02d\n%02d-%02d-%04d", datetime->hour, datetime->minute,
                       datetime->second, datetime->day, datetime->month, datetime->year);
}

extern "C" int32_t clock_app(void* context) {
    (void)context;
    Clock* clock = clock_alloc();
    // Blocks until the exit event stops the loop; only then may the clock be freed.
    mivo_event_loop_run(clock->event_loop);
    clock_free(clock);
    return 0;
}
