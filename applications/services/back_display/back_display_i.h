/**
 * @file back_display_i.h
 * Inside of the back display service: its object, the loop's event bits,
 * the contrast rules, the steps of its entry (so that tests can run the
 * service in a thread they end) and the mutex hold its calls and its thread
 * share.
 */
#pragma once

#include "back_display.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/mutex.h"
#include "core/pubsub.h"

#ifdef __cplusplus
extern "C" {
#endif

/** One packed panel frame: two pixels a byte, left pixel in the low nibble. */
#define BACK_DISPLAY_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT / 2U)
/** One L8 frame from the GUI. */
#define BACK_DISPLAY_L8_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT)

#define BACK_DISPLAY_SETTINGS_PATH "/data/config.json"

/** Highest contrast either rule gives. */
#define BACK_DISPLAY_CONTRAST_MAX 118U
/** Highest light level the automatic rule tells apart. */
#define BACK_DISPLAY_LIGHT_LEVEL_MAX 10U

typedef enum {
    BackDisplayEventDraw = 1U << 0,
    BackDisplayEventTearing = 1U << 1,
    BackDisplayEventLightLevelUpdate = 1U << 2,
    BackDisplayEventSaveConfig = 1U << 3,
    BackDisplayEventUpdateSleep = 1U << 4,
} BackDisplayEvent;

struct BackDisplaySrv {
    MivoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_FRAME_SIZE];
    MivoMutex* buffers_mutex; /**< guards the two pointers below */
    uint8_t* send_buffer;     /**< what goes to the panel next */
    uint8_t* draw_buffer;     /**< what the GUI converts into */
    /** draw_buffer holds a frame not yet swapped in. A Draw bit may stand
     *  for a conversion an earlier swap already took; swapping again would
     *  put the older frame back. Under buffers_mutex. */
    bool drawn;
    bool dirty; /**< send_buffer holds a frame not yet sent (service thread only) */
    MivoPubSub* light_sensor_events;
    MivoPubSubSubscription* light_sensor_subscription;
    MivoMutex* property_mutex; /**< guards the three fields below */
    uint8_t sensor_contrast;
    int32_t brightness_override; /**< 0..100, or 255 for automatic */
    uint32_t sleep_holders;
};

/** floor(min(b, 100) * 117 / 100) + 1. */
uint8_t back_display_brightness_to_contrast(int32_t brightness);
/** 7.1433773 * 1.3242648^min(level, 10) in single precision, kept within 1..118. */
uint8_t back_display_sensor_level_to_contrast(uint8_t light_level);

/** In the thread that will run the loop, up to and including the record;
 *  waits for "light_sensor_events". */
BackDisplaySrv* back_display_alloc(void);
/** Destroys the record (no holders left) and frees everything; the loop
 *  must have stopped. */
void back_display_free(BackDisplaySrv* display);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/** Scoped hold of one of the service's mutexes; a failure either way halts. */
class BackDisplayHold {
  public:
    explicit BackDisplayHold(MivoMutex* mutex) : mutex_(mutex) {
        mivo_check(mivo_mutex_acquire(mutex_, MivoWaitForever) == MivoStatusOk);
    }
    ~BackDisplayHold() {
        mivo_check(mivo_mutex_release(mutex_) == MivoStatusOk);
    }
    BackDisplayHold(const BackDisplayHold&) = delete;
    BackDisplayHold& operator=(const BackDisplayHold&) = delete;

  private:
    MivoMutex* mutex_;
};
#endif
