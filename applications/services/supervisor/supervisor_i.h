/**
 * @file supervisor_i.h
 * Inside of the supervisor: its warning table, messages and object. The
 * outside world (power, storage, NVM, GUI lock) is reached through
 * SupervisorHooks so that the warning logic runs in tests on its own.
 */
#pragma once

#include "supervisor.h"

#include <stdbool.h>
#include <stdint.h>

#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/mivo_string.h"
#include "storage/filesystem_api_defines.h"
#include "input/input.h"
#include "lvgl.h"

#ifdef __cplusplus
#include <atomic>
#include <string>
extern "C" {
#endif

/** The value is the priority: a lower one wins. */
typedef enum {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeMax = 7, /**< none */
} SupervisorWarningType;

typedef enum {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomError = 7,
    SupervisorEventTypeOKPressed = 8,
} SupervisorEventType;

typedef struct {
    SupervisorEventType type;
    MivoString* message; /**< owned by the message; IntercomError only */
} SupervisorEvent;

typedef struct Supervisor Supervisor;
typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorOkCallback ok_callback; /**< NULL: no OK action */
} SupervisorWarning;

extern const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax];

/** What the supervisor asks of the rest of the system. */
typedef struct {
    void* context;
    bool (*is_battery_ready)(void* context);
    FS_Error (*sd_status)(void* context, const char* path);
    FS_Error (*sd_format)(void* context, const char* path);
    FS_Error (*sd_make_filesystem)(void* context, const char* path);
    const char* (*error_desc)(void* context, FS_Error error);
    /** False when refused (USB power present). */
    bool (*power_off)(void* context);
    /** Normal reboot; does not return on the device. */
    void (*reboot)(void* context);
    void (*nvm_reset)(void* context);
    void (*gui_lock)(void* context);
    void (*gui_unlock)(void* context);
} SupervisorHooks;

#define SUPERVISOR_QUEUE_SIZE 8U
#define SUPERVISOR_BATTERY_LOW_SHOW_MS 5000U
#define SUPERVISOR_TICK_MS 1000U
#define SUPERVISOR_CRITICAL_TIMEOUT_S 30U
#define SUPERVISOR_REBOOT_DELAY_MS 100U

#ifdef __cplusplus
}

typedef struct {
    lv_obj_t* roots[2];    /**< System layer roots: front, back */
    lv_obj_t* front_label; /**< present while a warning is shown */
    lv_obj_t* back_label;
    std::atomic<bool> input_locked;
    std::atomic<SupervisorOkCallback> ok_callback;
    uint32_t current_warnings; /**< bit n: warning n active */
} SupervisorGui;

struct Supervisor {
    SupervisorHooks hooks;
    MivoEventLoop* event_loop;
    MivoMessageQueue* message_queue;
    MivoEventLoopTimer* battery_low_timer;      /**< one shot */
    MivoEventLoopTimer* battery_critical_timer; /**< periodic */
    uint32_t battery_critical_counter;          /**< seconds elapsed */
    std::string intercom_message;               /**< last link failure text */
    SupervisorGui gui;
};

extern "C" {
#endif

/** In the thread that will run the loop: loop, queue (subscribed), timers.
 *  front_root/back_root are the System layer roots of the two displays; they
 *  may be set into gui.roots later, before the loop runs. */
Supervisor* supervisor_alloc(const SupervisorHooks* hooks, lv_obj_t* front_root,
                             lv_obj_t* back_root);
/** The loop must have stopped; removes the labels. */
void supervisor_free(Supervisor* supervisor);

/** The warnings known at start: battery presence and the partitions. */
void supervisor_check_start(Supervisor* supervisor);

/** From any thread; halts when the message cannot be queued. */
void supervisor_post(Supervisor* supervisor, const SupervisorEvent* event);
/** Hub callbacks (PowerEvent, IntercomEvent); they only post. */
void supervisor_power_callback(void* message, void* context);
void supervisor_intercom_callback(void* message, void* context);
/** System layer input callback; true when the event is consumed. */
bool supervisor_input(const InputEvent* event, void* context);

/** (loop thread) One message; frees its text. */
void supervisor_process(Supervisor* supervisor, SupervisorEvent* event);
/** (loop thread) Raises or clears a warning; halts above the last one. */
void supervisor_update_warning(Supervisor* supervisor, SupervisorWarningType warning, bool add);
/** The lowest set bit, or SupervisorWarningTypeMax. */
SupervisorWarningType supervisor_get_topmost_warning(uint32_t warnings);

void supervisor_format_external(Supervisor* supervisor);
void supervisor_format_backup(Supervisor* supervisor);
void supervisor_make_filesystem(Supervisor* supervisor);
/** NVM record cleared, then a normal reboot. */
void supervisor_reset(Supervisor* supervisor);

#ifdef __cplusplus
}
#endif
