/**
 * @file radio_test_cli.h
 * Shell driver of the packet-error-rate tests: opens the co-processor's
 * shell through the tunnel, starts one of its radio test applications,
 * sends text lines and turns the counter lines it prints into counts.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RadioTestCliCounterStartApp = 0,   /**< "start_app:", summed */
    RadioTestCliCounterTxDones = 1,    /**< "tx_dones:", summed */
    RadioTestCliCounterCrcFailCnt = 2, /**< "crc_fail_cnt:", summed */
    RadioTestCliCounterCrcPassCnt = 3, /**< "crc_pass_cnt:", summed */
    RadioTestCliCounterRssi = 4,       /**< "rssi:", the last value */
    RadioTestCliCounterMax = 5,
} RadioTestCliCounter;

/** Longest line kept; the rest of a longer one is dropped. */
#define RADIO_TEST_CLI_LINE_MAX 256U

/** Milliseconds the driver waits for "start_app:" after opening the test. */
#define RADIO_TEST_CLI_START_TIMEOUT_MS 5000U

typedef struct RadioTestCli RadioTestCli;

/** Called on the driver's thread after a counter changed; values are
 *  indexed by RadioTestCliCounter. */
typedef void (*RadioTestCliUpdateCallback)(const int64_t* counters, void* context);

/**
 * Reads one completed line: everything up to and including the first blank
 * is dropped, then a counter name and a decimal number must follow. True
 * with the counter and value when it is a counter line.
 */
bool radio_test_cli_parse_line(const char* line, RadioTestCliCounter* counter, int64_t* value);

/** Adds a value to the counters as a report does (sums; rssi replaced),
 *  saturating at the int64 range. */
void radio_test_cli_apply(int64_t* counters, RadioTestCliCounter counter, int64_t value);

/**
 * Starts the driver: a thread named thread_name that receives the shell's
 * output, the tunnel to the shell, and sends app_command. Returns once
 * "start_app:" arrived (true) or after RADIO_TEST_CLI_START_TIMEOUT_MS
 * (false; the driver still has to be freed). tag names the driver's logs.
 */
RadioTestCli* radio_test_cli_alloc(const char* tag, const char* thread_name,
                                   const char* app_command, RadioTestCliUpdateCallback callback,
                                   void* context, bool* started);

/** Sends text as it is (one piece). */
void radio_test_cli_send(RadioTestCli* cli, const char* text);

/** Zeroes the counters. */
void radio_test_cli_clear(RadioTestCli* cli);

/** Reads one counter. */
int64_t radio_test_cli_get(RadioTestCli* cli, RadioTestCliCounter counter);

/** Sends "exit", waits 500 ms, closes the tunnel, ends and joins the
 *  thread and frees everything; no callback runs after it returns. */
void radio_test_cli_free(RadioTestCli* cli);

/** How an application runs its tests over the driver. */
typedef struct {
    const char* tag;          /**< the driver's log tag */
    const char* thread_name;  /**< the driver's thread */
    const char* app_command;  /**< opens the co-processor's test application */
    const char* stop_command; /**< ends one test */
    uint32_t stop_wait_ms;    /**< given to a test to end */
    bool keep;                /**< the driver stays open between tests */
    RadioTestCliUpdateCallback callback;
    void* context;
} RadioTestCliFlow;

typedef enum {
    RadioTestCliStartFailed = 0, /**< no "start_app:" came; no driver left */
    RadioTestCliStartOpened = 1, /**< a new driver runs the test */
    RadioTestCliStartReused = 2, /**< the kept driver runs the test */
} RadioTestCliStart;

/**
 * Starts one test: opens a driver into *cli unless a kept one is there,
 * zeroes the counters and sends start_text. A failed open sends the stop
 * command, waits, frees the driver and leaves *cli NULL.
 */
RadioTestCliStart radio_test_cli_start_test(RadioTestCli** cli, const RadioTestCliFlow* flow,
                                            const char* start_text);

/** Ends one test: sends the stop command and waits; frees the driver
 *  unless the flow keeps it. Nothing without a driver. */
void radio_test_cli_stop_test(RadioTestCli** cli, const RadioTestCliFlow* flow);

/** Ends the driver on leaving: the running test is stopped first, then the
 *  driver freed and *cli left NULL. Nothing without a driver. */
void radio_test_cli_end(RadioTestCli** cli, const RadioTestCliFlow* flow, bool running);

#ifdef __cplusplus
}
#endif
