// Inside the time synchronisation service.
#pragma once

#include "sntp.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"

#include <atomic>

#define SNTP_SETTINGS_PATH "/data/settings.json"
#define SNTP_DEFAULT_SERVER "udp://pool.ntp.org:123"

typedef enum {
    SntpMessageTypeGetSettings = 0,
    SntpMessageTypeSetSettings = 1,
} SntpMessageType;

typedef struct {
    SntpMessageType type;
    MivoApiLock lock;
    bool* result;
    SntpSettings* settings;
} SntpMessage;

typedef enum {
    SntpCustomEventUpdateSuccess = 1,
    SntpCustomEventUpdateError = 2,
} SntpCustomEvent;

struct Sntp {
    MivoEventLoop* event_loop;
    MivoEventLoopTimer* timer;
    MivoMessageQueue* message_queue;
    SntpSettings settings;
    std::atomic<SntpState> state;
    bool is_time_update_ongoing;
};

/** Defaults of every setting. */
void sntp_settings_default(SntpSettings* settings);
/** Reads the file, defaults for missing or invalid values (written back when missing). */
bool sntp_settings_load(SntpSettings* settings);
/** Writes each valid setting. */
bool sntp_settings_save(const SntpSettings* settings);

Sntp* sntp_alloc(void);
void sntp_free(Sntp* sntp);
/** Sets the RTC from milliseconds since the epoch and the offset; false
 *  (logged) when the RTC refused the time. */
bool sntp_adjust_rtc(int64_t epoch_ms, int32_t timezone_offset);
