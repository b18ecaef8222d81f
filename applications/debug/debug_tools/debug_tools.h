/**
 * @file debug_tools.h
 * Small pieces the debug and test applications share.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/message_queue.h"
#include "core/thread.h"
#include "input/input.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Puts a copy of msg into queue without waiting. Input callbacks run on
 * the GUI thread holding the GUI lock, which the application thread may be
 * waiting for, so a full queue drops this newest event and logs it under
 * tag. Returns whether it was queued.
 */
bool debug_tools_offer(MivoMessageQueue* queue, const void* msg, const char* tag);

/** The loader's stop for an application without a loop to stop: the run
 *  checks the flag between two steps and ends. */
typedef struct DebugExitFlag DebugExitFlag;

/** Takes the thread's signal callback: the exit signal sets the flag, the
 *  about-to-exit one is accepted, any other refused. */
DebugExitFlag* debug_exit_flag_alloc(MivoThread* thread);
/** Leaves the thread without a signal callback. */
void debug_exit_flag_free(DebugExitFlag* flag);
bool debug_exit_flag_is_set(const DebugExitFlag* flag);

/** What a key (or the tick) does to a display test's pattern and colour. */
typedef enum {
    DebugPatternEventNextPattern = 0,
    DebugPatternEventPrevPattern = 1,
    DebugPatternEventNextColor = 2,
    DebugPatternEventPrevColor = 3,
    DebugPatternEventAction = 4, /**< a held Start, when the test has an action */
    DebugPatternEventTick = 5,
    DebugPatternEventExit = 6,
} DebugPatternEvent;

/** Where a display test stands: indices below their counts. */
typedef struct {
    uint32_t pattern;
    uint32_t pattern_count;
    uint32_t color;
    uint32_t color_count;
} DebugPatternCursor;

/** Applies one event to cursor, wrapping at both ends; the other events
 *  leave it as it is. */
void debug_pattern_cursor_apply(DebugPatternCursor* cursor, DebugPatternEvent event);

/** The event a key gives: short Up and Down the colour, short Ok and Start
 *  the next pattern, short Back the exit, a held Start the action when
 *  has_action. False for any other key. */
bool debug_pattern_event_from_input(const InputEvent* event, bool has_action,
                                    DebugPatternEvent* out);

/** Draws the current pattern; runs on the test's thread. */
typedef void (*DebugPatternDrawCallback)(const DebugPatternCursor* cursor, void* context);
/** What a held Start does; runs on the test's thread. */
typedef void (*DebugPatternActionCallback)(void* context);

/** The event loop of a display test: its keys, its tick and the cursor. */
typedef struct DebugPatternLoop DebugPatternLoop;

/** action may be NULL (a held Start is then not taken); tag names the logs. */
DebugPatternLoop* debug_pattern_loop_alloc(const char* tag, uint32_t pattern_count,
                                           uint32_t color_count, DebugPatternDrawCallback draw,
                                           DebugPatternActionCallback action, void* context);
void debug_pattern_loop_free(DebugPatternLoop* loop);

/** A layer input callback (context: the loop); queues without waiting. */
bool debug_pattern_loop_input_callback(const InputEvent* event, void* context);

/** Draws, then redraws after every key and every tick_ms until Back; logs
 *  "Ready" under the tag once keys are taken. */
void debug_pattern_loop_run(DebugPatternLoop* loop, uint32_t tick_ms);

#ifdef __cplusplus
}
#endif
