/**
 * @file sntp.h
 * Time synchronisation: sets the RTC (local time) from an SNTP server and
 * owns the time settings (time-zone offset, intervals, server, on/off).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "core/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_SNTP "sntp"

typedef struct Sntp Sntp;

typedef struct {
    int32_t timezone_offset;           /**< minutes east of UTC, -720..840 */
    uint32_t background_sync_interval; /**< s after a success, 7200..172800 */
    uint32_t retry_sync_interval;      /**< s after a failure, 300..3600 */
    uint32_t boot_delay;               /**< s to the first attempt, 60..600 */
    char server_address[64];           /**< "udp://host:123", 1..63 characters */
    bool is_enabled;
} SntpSettings;

typedef enum {
    SntpStateBoot = 0,
    SntpStateInSync = 1,
    SntpStateRetry = 2,
} SntpState;

/** Service entry of "SntpSrv". Never returns. */
int32_t sntp_srv(void* context);

/** Copy of the current settings. */
void sntp_get_settings(Sntp* sntp, SntpSettings* settings);
/** Stores and applies settings; enabled starts an attempt at once. True when saved and reloaded. */
bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings);
/** The RTC's local time as Unix seconds, minus the time-zone offset. */
int64_t sntp_get_utc_timestamp(Sntp* sntp);
SntpState sntp_get_state(Sntp* sntp);

#ifdef __cplusplus
}

/** The record with its type, for mivo::record_open and mivo::OpenRecord. */
namespace records {
inline constexpr mivo::Record<Sntp> sntp{RECORD_SNTP};
} // namespace records
#endif
