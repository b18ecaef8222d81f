/**
 * @file desktop_service.cpp
 * The desktop service: switch positions and start requests become loader
 * stops and starts, each change hidden behind the overlay's transition.
 */
#include "desktop_i.h"

#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"
#include "gui/gui.h"

// Turns switch moves and queued requests into one running application after another. A press goes
// through input_queue and the debounce timer into start_queue; a request taken from there becomes
// current_request, the overlay fades in, and start_timer leads to desktop_do_replace_current_app,
// which stops what runs. The stop event returns through exit_semaphore to the same replace step,
// which now finds nothing running and starts current_request. The pubsub callbacks only hand work
// over; the queue, timer and semaphore callbacks run on the event loop and share Desktop's fields
// without a lock.
#define TAG "Desktop"

const DesktopDefaultApp desktop_default_apps[DESKTOP_SWITCH_POSITIONS] = {
    [InputSwitchPositionVorn] = {"vorn", nullptr},
    [InputSwitchPositionStatus] = {"custom", nullptr},
    [InputSwitchPositionOff] = {"soft_off", nullptr},
    [InputSwitchPositionApps] = {"apps_menu", nullptr},
    [InputSwitchPositionSettings] = {"settings_menu", nullptr},
};

namespace {

// Dereferences current_request, which therefore must never be null; desktop_alloc installs an
// empty request before the loop runs.
bool desktop_is_power_on_current(const Desktop* desktop) {
    return mivo_string_equal_str(desktop->current_request->name, DESKTOP_POWER_ON_APP);
}

// Takes ownership of request and frees the previous one, so string pointers taken from the old
// request are dead afterwards. Passing the request that is already current would leave a freed
// pointer behind.
void desktop_set_current_request(Desktop* desktop, DesktopStartRequest* request) {
    desktop_start_request_free(desktop->current_request);
    desktop->current_request = request;
}

// Uses the latest switch_pos, so a move made while another application was running decides what
// comes next.
void desktop_set_current_to_default(Desktop* desktop) {
    mivo_assert(static_cast<uint32_t>(desktop->switch_pos) < DESKTOP_SWITCH_POSITIONS);
    const DesktopDefaultApp& app = desktop_default_apps[desktop->switch_pos];
    desktop_set_current_request(desktop, desktop_start_request_alloc(app.name, app.args));
}

// False while a transition is already under way, since its fade must not start over, and false
// while the power-on application is current, which a switch move does not interrupt.
bool desktop_should_handle_switch_start(Desktop* desktop) {
    return !desktop_overlay_show_requested(desktop->overlay) &&
           !desktop_is_power_on_current(desktop);
}

// switch_direction must be up to date before this call. The signal only announces the exit to the
// running application; the stop itself comes later from desktop_do_replace_current_app.
void desktop_handle_switch_start(Desktop* desktop) {
    MIVO_LOG_D(TAG, "Switch interaction started");
    desktop_overlay_show(desktop->overlay, desktop->switch_direction == DesktopSwitchDirectionDown
                                               ? DesktopOverlayTransitionTypeDown
                                               : DesktopOverlayTransitionTypeUp);
    loader_send_signal(desktop->loader, MivoSignalAboutToExit, nullptr);
}

// Called only after a successful start. The direction is read again here, so if the switch turned
// back during the change, the mask follows the last move. At the Off position the cover is removed
// without a mask.
void desktop_handle_switch_finish(Desktop* desktop) {
    MIVO_LOG_D(TAG, "Switch interaction finished");
    DesktopOverlayTransitionType type = DesktopOverlayTransitionTypeNone;
    if(desktop->switch_pos != InputSwitchPositionOff) {
        type = desktop->switch_direction == DesktopSwitchDirectionDown
                   ? DesktopOverlayTransitionTypeDown
                   : DesktopOverlayTransitionTypeUp;
    }
    desktop_overlay_hide(desktop->overlay, type);
}

// Starts current_request but leaves it in place; the caller decides what follows. On failure the
// loader's error text becomes the argument of a request for the message application. That request
// goes through start_queue, so it is handled in a later loop callback and not from inside this
// one.
void desktop_start_current_app(Desktop* desktop) {
    DesktopStartRequest* request = desktop->current_request;
    mivo_assert(!mivo_string_empty(request->name));
    const char* name = mivo_string_get_cstr(request->name);
    const bool has_args = !mivo_string_empty(request->args);
    if(has_args) {
        MIVO_LOG_D(TAG, "Starting application '%s' with args '%s'", name,
                   mivo_string_get_cstr(request->args));
    } else {
        MIVO_LOG_D(TAG, "Starting application '%s' with no args", name);
    }
    // An empty args string means no arguments and is passed as null, the reverse of what
    // desktop_start_request_alloc does with a null.
    LoaderStatus status = loader_start(desktop->loader, name,
                                       has_args ? mivo_string_get_cstr(request->args) : nullptr,
                                       desktop->error_message);
    if(status == LoaderStatusOk) {
        desktop_handle_switch_finish(desktop);
        return;
    }
    const char* text = mivo_string_get_cstr(desktop->error_message);
    MIVO_LOG_D(TAG, "Error starting app: %s", text);
    if(std::strcmp(name, DESKTOP_MESSAGE_APP) == 0) {
        // The application that would show the error is itself refused:
        // asking for it again would only repeat this. Nothing runs now; the
        // screen is given back and the next move or request tries again.
        MIVO_LOG_E(TAG, "Cannot show the error: %s", text);
        desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
        return;
    }
    // The overlay stays up on this path: show_requested is still true if a transition was running,
    // so the queued message application replaces directly without a second fade.
    if(!desktop_queue_request(desktop, DESKTOP_MESSAGE_APP, text)) {
        MIVO_LOG_E(TAG, "Start queue full, error not shown");
    }
}

// Usually runs twice per change. The first call stops the running application and returns; its
// stop event brings the loop back here, loader_stop now reports that nothing runs, and
// current_request is started. The request must therefore survive unchanged between the two calls.
// The waits in between block the event loop, so no queue or timer is served during them.
void desktop_do_replace_current_app(Desktop* desktop) {
    uint32_t attempt = 1;
    while(attempt <= DESKTOP_STOP_ATTEMPTS) {
        LoaderStatus status = loader_stop(desktop->loader);
        switch(status) {
            case LoaderStatusOk:
                // The new application starts once the old one has ended.
                return;
            case LoaderStatusErrorAppNotRunning:
                // The power-on application has had its turn once nothing runs any more, so the
                // position's default is started instead of it.
                if(desktop_is_power_on_current(desktop))
                    desktop_set_current_to_default(desktop);
                desktop_start_current_app(desktop);
                // Whatever runs now is followed by the position's default.
                desktop_set_current_to_default(desktop);
                return;
            case LoaderStatusErrorNoSignalHandler:
                // One that is still starting (slow device, a quick second
                // move) has simply not got to its handler yet: its waits do
                // not count, up to the grace after its start.
                if(loader_is_app_starting(desktop->loader, DESKTOP_START_GRACE_MS)) {
                    MIVO_LOG_W(TAG, "App still starting, no signal handler yet, waiting %d ms",
                               static_cast<int>(DESKTOP_STOP_RETRY_MS));
                    mivo_delay_ms(DESKTOP_STOP_RETRY_MS);
                    break;
                }
                // The check comes before the wait, so the last attempt crashes at once. With a
                // limit of 3, for example, there would be two waits and a crash on the third
                // refusal.
                if(attempt == DESKTOP_STOP_ATTEMPTS) {
                    mivo_crash("App likely never installs a signal handler, update app");
                }
                MIVO_LOG_W(TAG, "No signal handler (%zu/%zu), waiting %d ms",
                           static_cast<size_t>(attempt), static_cast<size_t>(DESKTOP_STOP_ATTEMPTS),
                           static_cast<int>(DESKTOP_STOP_RETRY_MS));
                mivo_delay_ms(DESKTOP_STOP_RETRY_MS);
                attempt++;
                break;
            default:
                mivo_crash("Unexpected loader status");
        }
    }
}

// Either opens a transition and lets start_timer do the replacing once the fade has had time, or
// replaces at once because the screen is already covered or the power-on application is current.
// The stop event arrives here too: after a planned stop show_requested is still true and the next
// start follows directly, while an application that ended by itself first gets a fade.
void desktop_begin_or_replace(Desktop* desktop) {
    if(desktop_should_handle_switch_start(desktop)) {
        desktop_handle_switch_start(desktop);
        mivo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
    } else {
        // A start still waiting for its transition is this one: left armed
        // it would replace what starts now with the position's default.
        mivo_event_loop_timer_stop(desktop->start_timer);
        desktop_do_replace_current_app(desktop);
    }
}

} // namespace

// The queue carries the pointer, so ownership passes to the receiver on success and stays here on
// failure, where the request is freed. The zero timeout matters because the loop that drains
// start_queue also calls this: waiting for room there would never end.
bool desktop_queue_request(Desktop* desktop, const char* name, const char* args) {
    DesktopStartRequest* request = desktop_start_request_alloc(name, args);
    if(mivo_message_queue_put(desktop->start_queue, &request, 0) != MivoStatusOk) {
        desktop_start_request_free(request);
        return false;
    }
    return true;
}

// Null args are stored as an empty string, so both strings exist in every request and readers need
// no null check.
DesktopStartRequest* desktop_start_request_alloc(const char* name, const char* args) {
    auto* request = new DesktopStartRequest;
    request->name = mivo_string_alloc_set_str(name);
    request->args = mivo_string_alloc_set_str(args ? args : "");
    return request;
}

void desktop_start_request_free(DesktopStartRequest* request) {
    if(request == nullptr)
        return;
    mivo_string_free(request->name);
    mivo_string_free(request->args);
    delete request;
}

// Runs on the publisher's side and touches no switch state; it only filters presses and passes the
// position on. While pin_current_app is set the press is dropped, not kept for later, so
// switch_pos does not follow it.
void desktop_input_pubsub_callback(void* message, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    const auto* event = static_cast<const InputEvent*>(message);
    if(__atomic_load_n(&desktop->pin_current_app, __ATOMIC_ACQUIRE))
        return;
    if(event->type != InputTypePress)
        return;
    if(event->key < InputKeyVorn || event->key > InputKeySettings)
        return;
    // The position keys must be consecutive and in the order of InputSwitchPosition: InputKeyVorn
    // becomes 0, the key after it 1, and so on.
    InputSwitchPosition position = static_cast<InputSwitchPosition>(event->key - InputKeyVorn);
    // Waits for room instead of dropping the press, since a lost move would leave switch_pos wrong
    // until the next one.
    mivo_check(mivo_message_queue_put(desktop->input_queue, &position, MivoWaitForever) ==
               MivoStatusOk);
}

// Drains the whole queue, so a quick run over several positions ends in one timer start for the
// last of them. The first accepted move opens the transition; for later ones show_requested is
// already true and only direction and position change.
void desktop_input_queue_callback(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    mivo_assert(object == desktop->input_queue);
    bool power_on_current = false;
    bool taken = false;
    InputSwitchPosition position;
    while(mivo_message_queue_get(desktop->input_queue, &position, 0) == MivoStatusOk) {
        // The co-processor sends the position again after every link sync:
        // the switch where it already was is no move, and taken as one it
        // would replace whatever was asked for meanwhile with the default.
        if(position == desktop->switch_pos)
            continue;
        taken = true;
        power_on_current = desktop_is_power_on_current(desktop);
        // Compared with the old position, so this has to come before switch_pos is overwritten:
        // from 1 to 3 is Down, from 3 back to 1 is Up.
        desktop->switch_direction =
            position > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp;
        if(desktop_should_handle_switch_start(desktop))
            desktop_handle_switch_start(desktop);
        desktop->switch_pos = position;
        MIVO_LOG_D(TAG, "Switch position updated");
    }
    // While the power-on application is current the move is only recorded in switch_pos; its
    // default is started when that application ends.
    if(taken && !power_on_current) {
        mivo_event_loop_timer_start(desktop->switch_timer, DESKTOP_SWITCH_DEBOUNCE_MS);
    }
}

// Queues the default instead of starting it, so switch moves and outside requests meet in
// start_queue and are taken in order.
void desktop_switch_timer_callback(void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    mivo_assert(static_cast<uint32_t>(desktop->switch_pos) < DESKTOP_SWITCH_POSITIONS);
    const DesktopDefaultApp& app = desktop_default_apps[desktop->switch_pos];
    if(!desktop_queue_request(desktop, app.name, app.args)) {
        MIVO_LOG_E(TAG, "Start queue full, %s not started", app.name);
    }
}

// The newest request wins: with three waiting, the first two are freed by
// desktop_set_current_request as the next one arrives, and a single change begins for the third.
void desktop_app_queue_callback(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    mivo_assert(object == desktop->start_queue);
    DesktopStartRequest* request = nullptr;
    bool taken = false;
    while(mivo_message_queue_get(desktop->start_queue, &request, 0) == MivoStatusOk) {
        desktop_set_current_request(desktop, request);
        taken = true;
    }
    if(taken)
        desktop_begin_or_replace(desktop);
}

void desktop_start_timer_callback(void* context) {
    desktop_do_replace_current_app(static_cast<Desktop*>(context));
}

// Taking the only token is the message to the event loop. A second stop event waits here until the
// loop has dealt with the first, so none is merged or lost.
void desktop_loader_pubsub_callback(void* message, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    const auto* event = static_cast<const LoaderEvent*>(message);
    if(event->type != LoaderEventTypeApplicationStopped)
        return;
    mivo_check(mivo_semaphore_acquire(desktop->exit_semaphore, MivoWaitForever) == MivoStatusOk);
}

// The token goes back only after the event is handled. Until then the semaphore stays empty and
// holds back the next stop event; without the release the loop would keep seeing it as taken.
void desktop_exit_semaphore_callback(void* object, void* context) {
    auto* desktop = static_cast<Desktop*>(context);
    mivo_assert(object == desktop->exit_semaphore);
    desktop_begin_or_replace(desktop);
    mivo_check(mivo_semaphore_release(desktop->exit_semaphore) == MivoStatusOk);
}

Desktop* desktop_alloc(void) {
    auto* desktop = new Desktop{};
    desktop->event_loop = mivo_event_loop_alloc();
    // Starts full with its single token, so nothing is signalled until
    // desktop_loader_pubsub_callback takes it.
    desktop->exit_semaphore = mivo_semaphore_alloc(1, 1);
    desktop->input_queue =
        mivo_message_queue_alloc(DESKTOP_INPUT_QUEUE_SIZE, sizeof(InputSwitchPosition));
    desktop->start_queue =
        mivo_message_queue_alloc(DESKTOP_START_QUEUE_SIZE, sizeof(DesktopStartRequest*));
    desktop->switch_timer = mivo_event_loop_timer_alloc(
        desktop->event_loop, desktop_switch_timer_callback, MivoEventLoopTimerTypeOnce, desktop);
    desktop->start_timer = mivo_event_loop_timer_alloc(
        desktop->event_loop, desktop_start_timer_callback, MivoEventLoopTimerTypeOnce, desktop);
    desktop->error_message = mivo_string_alloc();
    desktop->loader = mivo::record_open(records::loader);
    desktop->overlay = desktop_overlay_alloc(mivo::record_open(records::gui));
    // A placeholder, so that current_request is never null; the power-on request replaces it
    // below.
    desktop->current_request = desktop_start_request_alloc("", nullptr);

    mivo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->input_queue,
                                            MivoEventLoopEventIn, desktop_input_queue_callback,
                                            desktop);
    mivo_event_loop_subscribe_message_queue(desktop->event_loop, desktop->start_queue,
                                            MivoEventLoopEventIn, desktop_app_queue_callback,
                                            desktop);
    mivo_event_loop_subscribe_semaphore(desktop->event_loop, desktop->exit_semaphore,
                                        MivoEventLoopEventOut, desktop_exit_semaphore_callback,
                                        desktop);
    desktop->loader_subscription = mivo_pubsub_subscribe(loader_get_pubsub(desktop->loader),
                                                         desktop_loader_pubsub_callback, desktop);
    desktop->input_events = mivo::record_open(records::input_events);
    desktop->input_subscription =
        mivo_pubsub_subscribe(desktop->input_events, desktop_input_pubsub_callback, desktop);
    // Read after subscribing: a report published before is in the state, a
    // later one reaches the queue. Read before, one in between was lost.
    auto* input = mivo::record_open(records::input);
    desktop->switch_pos = input_get_absolute_state(input).switch_position;
    // The position indexes desktop_default_apps, so a value outside the table falls back to Vorn.
    if(static_cast<uint32_t>(desktop->switch_pos) >= DESKTOP_SWITCH_POSITIONS) {
        desktop->switch_pos = InputSwitchPositionVorn;
    }

    desktop_set_current_request(desktop,
                                desktop_start_request_alloc(DESKTOP_POWER_ON_APP, nullptr));
    // With the loader locked nothing is started, but the power-on request stays current; a stop
    // event then leads to the position's default.
    if(!loader_is_locked(desktop->loader))
        desktop_start_current_app(desktop);
    return desktop;
}

// Cuts off the sources first: the pubsub subscriptions, then the loop's, then the timers, so no
// callback can reach an object freed further down. The loader and GUI records are closed only
// after their last use here.
void desktop_free(Desktop* desktop) {
    mivo_pubsub_unsubscribe(desktop->input_events, desktop->input_subscription);
    mivo_record_close(RECORD_INPUT_EVENTS);
    mivo_pubsub_unsubscribe(loader_get_pubsub(desktop->loader), desktop->loader_subscription);
    mivo_event_loop_unsubscribe(desktop->event_loop, desktop->input_queue);
    mivo_event_loop_unsubscribe(desktop->event_loop, desktop->start_queue);
    mivo_event_loop_unsubscribe(desktop->event_loop, desktop->exit_semaphore);
    mivo_event_loop_timer_free(desktop->switch_timer);
    mivo_event_loop_timer_free(desktop->start_timer);
    DesktopStartRequest* request = nullptr;
    // start_queue holds pointers, so requests nobody took must be freed one by one. input_queue
    // holds plain values and needs no such step.
    while(mivo_message_queue_get(desktop->start_queue, &request, 0) == MivoStatusOk) {
        desktop_start_request_free(request);
    }
    desktop_start_request_free(desktop->current_request);
    mivo_record_close(RECORD_INPUT);
    desktop_overlay_free(desktop->overlay);
    mivo_record_close(RECORD_GUI);
    mivo_record_close(RECORD_LOADER);
    mivo_string_free(desktop->error_message);
    mivo_message_queue_free(desktop->start_queue);
    mivo_message_queue_free(desktop->input_queue);
    mivo_semaphore_free(desktop->exit_semaphore);
    mivo_event_loop_free(desktop->event_loop);
    delete desktop;
}

int32_t desktop_srv(void* context) {
    (void)context;
    Desktop* desktop = desktop_alloc();
    // The record is created after desktop_alloc has finished, so whoever opens it finds a complete
    // object.
    mivo_record_create(RECORD_DESKTOP, desktop);
    mivo_event_loop_run(desktop->event_loop);
    return 0;
}
