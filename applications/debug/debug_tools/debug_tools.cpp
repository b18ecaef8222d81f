// Shared pieces of the debug applications.
#include "debug_tools/debug_tools.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/memmgr_allocator.h"

#include <atomic>

// Gives the debug applications a queue put that does not wait, an exit flag set by a thread
// signal, and an event loop for display tests. In that loop the input callback turns a key into an
// event byte and queues it, the queue callback applies it to the cursor, and the draw callback
// shows the result; the timer feeds ticks into the same handler. Cursor changes and redraws thus
// happen in debug_pattern_loop_run's thread, while the input callback only queues. The exit flag
// stands apart and is polled by its user.
extern "C" bool debug_tools_offer(MivoMessageQueue* queue, const void* msg, const char* tag) {
    mivo_check(queue != nullptr && msg != nullptr && tag != nullptr);
    if(mivo_message_queue_put(queue, msg, 0) == MivoStatusOk)
        return true;
    MIVO_LOG_W(tag, "Queue full, event dropped");
    return false;
}

struct DebugExitFlag {
    MivoThread* thread;
    std::atomic<bool> set;
};

namespace {

// Runs on the loader's thread while the application's own thread is busy.
bool debug_exit_flag_signal_callback(uint32_t signal, void*, void* context) {
    // Accepted without setting the flag, so this signal alone does not end a run.
    if(signal == MivoSignalAboutToExit)
        return true;
    if(signal != MivoSignalExit)
        return false;
    // The release store pairs with the acquire load in debug_exit_flag_is_set, as the two run on
    // different threads.
    static_cast<DebugExitFlag*>(context)->set.store(true, std::memory_order_release);
    return true;
}

} // namespace

extern "C" DebugExitFlag* debug_exit_flag_alloc(MivoThread* thread) {
    mivo_check(thread != nullptr);
    DebugExitFlag* flag = mivo_new<DebugExitFlag>();
    flag->thread = thread;
    // The thread now holds a pointer to flag, so the flag must live until debug_exit_flag_free
    // removes the callback.
    mivo_thread_set_signal_callback(thread, debug_exit_flag_signal_callback, flag);
    return flag;
}

extern "C" void debug_exit_flag_free(DebugExitFlag* flag) {
    mivo_check(flag != nullptr);
    // Comes before the delete, so that a later signal cannot reach the freed flag.
    mivo_thread_set_signal_callback(flag->thread, nullptr, nullptr);
    mivo_delete(flag);
}

extern "C" bool debug_exit_flag_is_set(const DebugExitFlag* flag) {
    mivo_check(flag != nullptr);
    return flag->set.load(std::memory_order_acquire);
}

namespace {

// Keys come faster than a slow frame is drawn; room for a burst of them.
constexpr size_t kPatternQueueSize = 16;

// With 13 patterns, a step forward from 12 gives 0 and a step back from 0 gives 12. Zero is
// handled apart because the unsigned index - 1 would wrap to a huge number.
uint32_t step_index(uint32_t index, uint32_t count, bool forward) {
    if(forward)
        return (index + 1) % count;
    return index == 0 ? count - 1 : index - 1;
}

} // namespace

struct DebugPatternLoop {
    const char* tag;
    MivoEventLoop* event_loop;
    MivoMessageQueue* queue;
    MivoEventLoopTimer* timer;
    DebugPatternCursor cursor;
    DebugPatternDrawCallback draw;
    DebugPatternActionCallback action;
    void* context;
};

namespace {

// An action event without an action callback falls through to the cursor, which ignores it.
void debug_pattern_loop_handle(DebugPatternLoop* loop, DebugPatternEvent event) {
    if(event == DebugPatternEventExit)
        mivo_event_loop_stop(loop->event_loop);
    else if(event == DebugPatternEventAction && loop->action != nullptr)
        loop->action(loop->context);
    else
        debug_pattern_cursor_apply(&loop->cursor, event);
    // Drawn after any event: a tick leaves the cursor alone but still redraws, which lets moving
    // patterns advance, and an exit draws once more after asking the loop to stop.
    loop->draw(&loop->cursor, loop->context);
}

void debug_pattern_loop_queue_callback(void* object, void* context) {
    auto* loop = static_cast<DebugPatternLoop*>(context);
    uint8_t event;
    // Empties the queue in one call, with one redraw per key, so a burst of keys steps through
    // each state in turn.
    while(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &event, 0) == MivoStatusOk)
        debug_pattern_loop_handle(loop, static_cast<DebugPatternEvent>(event));
}

void debug_pattern_loop_timer_callback(void* context) {
    debug_pattern_loop_handle(static_cast<DebugPatternLoop*>(context), DebugPatternEventTick);
}

} // namespace

extern "C" {

void debug_pattern_cursor_apply(DebugPatternCursor* cursor, DebugPatternEvent event) {
    // An index below its count also means the count is not zero, so the modulo in step_index has a
    // valid divisor.
    mivo_check(cursor != nullptr && cursor->pattern < cursor->pattern_count &&
               cursor->color < cursor->color_count);
    switch(event) {
        case DebugPatternEventNextPattern:
        case DebugPatternEventPrevPattern:
            cursor->pattern = step_index(cursor->pattern, cursor->pattern_count,
                                         event == DebugPatternEventNextPattern);
            break;
        case DebugPatternEventNextColor:
        case DebugPatternEventPrevColor:
            cursor->color =
                step_index(cursor->color, cursor->color_count, event == DebugPatternEventNextColor);
            break;
        // Action, tick and exit events end here and leave the cursor unchanged.
        default:
            break;
    }
}

bool debug_pattern_event_from_input(const InputEvent* event, bool has_action,
                                    DebugPatternEvent* out) {
    mivo_check(event != nullptr && out != nullptr);
    // Tested before the short-press filter below, which would otherwise discard a long Start.
    // Without an action it falls to that filter and is refused.
    if(event->type == InputTypeLong && event->key == InputKeyStart && has_action) {
        *out = DebugPatternEventAction;
        return true;
    }
    if(event->type != InputTypeShort)
        return false;
    switch(event->key) {
        case InputKeyUp:
            *out = DebugPatternEventPrevColor;
            return true;
        case InputKeyDown:
            *out = DebugPatternEventNextColor;
            return true;
        case InputKeyOk:
        case InputKeyStart:
            *out = DebugPatternEventNextPattern;
            return true;
        case InputKeyBack:
            *out = DebugPatternEventExit;
            return true;
        default:
            return false;
    }
}

DebugPatternLoop* debug_pattern_loop_alloc(const char* tag, uint32_t pattern_count,
                                           uint32_t color_count, DebugPatternDrawCallback draw,
                                           DebugPatternActionCallback action, void* context) {
    mivo_check(tag != nullptr && pattern_count > 0 && color_count > 0 && draw != nullptr);
    auto* loop = static_cast<DebugPatternLoop*>(memmgr_calloc(1, sizeof(DebugPatternLoop)));
    loop->tag = tag;
    // Starts at the first pattern and colour; both counts were checked above zero, so the cursor
    // is valid from the start.
    loop->cursor = DebugPatternCursor{0, pattern_count, 0, color_count};
    loop->draw = draw;
    loop->action = action;
    loop->context = context;
    loop->event_loop = mivo_event_loop_alloc();
    loop->queue = mivo_message_queue_alloc(kPatternQueueSize, sizeof(uint8_t));
    // Only created here; ticks begin when debug_pattern_loop_run starts the timer.
    loop->timer = mivo_event_loop_timer_alloc(loop->event_loop, debug_pattern_loop_timer_callback,
                                              MivoEventLoopTimerTypePeriodic, loop);
    mivo_event_loop_subscribe_message_queue(loop->event_loop, loop->queue, MivoEventLoopEventIn,
                                            debug_pattern_loop_queue_callback, loop);
    return loop;
}

void debug_pattern_loop_free(DebugPatternLoop* loop) {
    mivo_check(loop != nullptr);
    // The queue is unsubscribed before it is freed, and the loop goes last because the
    // subscription and the timer both belong to it.
    mivo_event_loop_unsubscribe(loop->event_loop, loop->queue);
    mivo_message_queue_free(loop->queue);
    mivo_event_loop_timer_free(loop->timer);
    mivo_event_loop_free(loop->event_loop);
    memmgr_free(loop);
}

bool debug_pattern_loop_input_callback(const InputEvent* event, void* context) {
    auto* loop = static_cast<DebugPatternLoop*>(context);
    DebugPatternEvent out;
    if(!debug_pattern_event_from_input(event, loop->action != nullptr, &out))
        return false;
    // The queue's elements are one byte wide, so the enum is narrowed first; its values, 0 to 6,
    // fit.
    auto byte = static_cast<uint8_t>(out);
    debug_tools_offer(loop->queue, &byte, loop->tag);
    // Returned even when the queue was full and the event was dropped, so the key still counts as
    // taken.
    return true;
}

void debug_pattern_loop_run(DebugPatternLoop* loop, uint32_t tick_ms) {
    mivo_check(loop != nullptr);
    // The first frame is drawn directly, so the picture does not wait for the first tick or key.
    loop->draw(&loop->cursor, loop->context);
    mivo_event_loop_timer_start(loop->timer, tick_ms);
    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(loop->tag, "Ready");
    mivo_event_loop_run(loop->event_loop);
}

} // extern "C"
