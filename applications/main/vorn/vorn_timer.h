/**
 * @file vorn_timer.h
 * The focus-timer engine: counts work and rest intervals in its own
 * "VornTimer" thread and reports ticks, mode and state changes and interval
 * ends to one callback.
 *
 * Every operation except alloc, free and get_mode_names posts one request to
 * the engine thread and waits until it has been handled. The callback runs in
 * the engine thread; it must not call the engine (the engine would wait for
 * itself) and should only copy the event and hand it to its own thread.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __attribute__((packed)) {
    VornTimerModeInfinite = 0, /**< one work interval without a countdown */
    VornTimerModeSimple = 1,   /**< one work interval of time_mn minutes */
    VornTimerModeInterval = 2, /**< work and rest intervals in cycles */
    VornTimerModeMax = 3,
} VornTimerMode;

typedef enum __attribute__((packed)) {
    VornTimerStateIdle = 0,
    VornTimerStateWork = 1,
    VornTimerStateRest = 2,
    VornTimerStateMax = 3,
} VornTimerState;

typedef struct {
    VornTimerMode mode;    /**< mode used by the next Start */
    uint32_t time_mn;      /**< Simple work minutes; initial remaining time of Infinite */
    uint32_t work_time_mn; /**< Interval work minutes */
    uint32_t rest_time_mn; /**< rest minutes */
    uint32_t cycle_count;  /**< work intervals of an Interval sequence */
    bool enable_intervals; /**< carried along; the engine does not use it */
    bool enable_autostart; /**< the next interval starts by itself */
    bool enable_demo_mode; /**< the countdown runs fast */
} VornTimerConfig;

typedef struct {
    uint32_t elapsed_s;
    uint32_t remain_s;
} VornTimerTime;

typedef struct {
    uint32_t done_count;  /**< work intervals finished in the current sequence */
    uint32_t total_count; /**< the configured cycle_count */
} VornTimerCycles;

typedef enum __attribute__((packed)) {
    VornTimerEventTypeTick = 0,
    VornTimerEventTypeModeChanged = 1,
    VornTimerEventTypeStateChanged = 2,
    VornTimerEventTypeIntervalEnded = 3,
    VornTimerEventTypeMax = 4,
} VornTimerEventType;

typedef struct {
    VornTimerEventType type;
    union {
        VornTimerTime time;   /**< Tick: copy of the engine's time */
        VornTimerMode mode;   /**< ModeChanged: the new mode */
        VornTimerState state; /**< StateChanged: the new state */
        bool is_force_ended;  /**< IntervalEnded: the transition came from Start or Skip */
    };
} VornTimerEvent;

/** Called in the engine thread; the event is valid only during the call. */
typedef void (*VornTimerCallback)(const VornTimerEvent* event, void* context);

typedef struct {
    VornTimerCallback callback;
    void* context;
} VornTimerCallbackInfo;

typedef struct VornTimer VornTimer;

/** Creates the engine and starts its thread; requests may be posted at once. */
VornTimer* vorn_timer_alloc(void);

/** Stops the engine's loop, joins its thread and frees everything. */
void vorn_timer_free(VornTimer* timer);

void vorn_timer_start(VornTimer* timer);
void vorn_timer_stop(VornTimer* timer);

/** Pauses a running interval or resumes a paused or waiting one. */
void vorn_timer_toggle(VornTimer* timer);

/** Ends the running interval at once; ignored when nothing runs. */
void vorn_timer_skip(VornTimer* timer);

/** Adds (or with a negative value removes) minutes of the running interval. */
void vorn_timer_add_time(VornTimer* timer, int32_t add_time_mn);

VornTimerState vorn_timer_get_state(VornTimer* timer);
void vorn_timer_get_time(VornTimer* timer, VornTimerTime* time);
void vorn_timer_get_cycles(VornTimer* timer, VornTimerCycles* cycles);
void vorn_timer_get_config(VornTimer* timer, VornTimerConfig* config);

/** Replaces the configuration; the running interval, mode and state stay. */
void vorn_timer_set_config(VornTimer* timer, const VornTimerConfig* config);

/** Replaces the event callback; a null callback stops the reports. */
void vorn_timer_set_callback(VornTimer* timer, VornTimerCallback callback, void* context);

/** Display names of the modes, indexed by VornTimerMode: "Off", "Simple", "Interval". */
const char* const* vorn_timer_get_mode_names(void);

/** Log name of a state ("Idle", "Work", "Rest"); halts outside the three. */
const char* vorn_timer_get_state_name(VornTimerState state);

#ifdef __cplusplus
}
#endif
