/**
 * @file per_test_frame.h
 * The frame the packet-error-rate tests run in: parameters on the back
 * display, long Start runs or stops a test through the shell driver and
 * shows the counters in the list's place, Back stops a running test or
 * leaves. The application brings its list items, start lines and texts.
 */
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "core/event_loop.h"
#include "gui/gui.h"
#include "gui_modules/image.h"
#include "gui_modules/label.h"
#include "gui_modules/var_item_list.h"
#include "radio_test_cli/radio_test_cli.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    PerTestFrameStateStop = 0,
    PerTestFrameStateLoading = 1,
    PerTestFrameStateRunning = 2,
    PerTestFrameStateStopping = 3,
} PerTestFrameState;

typedef struct {
    const char* tag;         /**< log tag of the application */
    const char* title;       /**< above the list */
    const char* opened_text; /**< logged when a test opened a new driver */
    const char* failed_text; /**< logged when no test started */
    const char* exit_text;   /**< logged on leaving, or null */
    /** Adds the parameter items; under the GUI lock. */
    void (*fill)(VarItemList* list, void* context);
    /** The lines that set up and start a test, in one piece. */
    void (*format_start)(void* context, char* out, size_t size);
} PerTestFrameConfig;

typedef struct {
    const PerTestFrameConfig* config;
    void* context; /**< the application, handed to the hooks */
    RadioTestCli** driver;
    RadioTestCliFlow flow;
    MivoEventLoop* event_loop;
    Gui* gui;
    VarItemList* var_list;
    Label* label_status; /**< the counters, in the list's place while a test runs */
    Label* label;
    Image* image_front;
    std::atomic<bool> exit_on_back;
    std::atomic<uint8_t> test_state; /**< a PerTestFrameState */
} PerTestFrame;

/** Builds the screen and takes keys from then on; tests run through driver with flow. */
void per_test_frame_alloc(PerTestFrame* frame, const PerTestFrameConfig* config,
                          RadioTestCli** driver, const RadioTestCliFlow* flow, void* context);
/** Logs "Ready" (system tests wait for it) and runs until Back leaves or the loop is stopped. */
void per_test_frame_run(PerTestFrame* frame);
/** Takes the screen and the keys away; end the driver before, it draws into the screen. */
void per_test_frame_free(PerTestFrame* frame);

#ifdef __cplusplus
}
#endif
