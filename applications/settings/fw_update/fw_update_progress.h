/**
 * @file fw_update_progress.h
 * The download progress line of the firmware update screen.
 */
#pragma once

#include <stdint.h>

#include "core/mivo_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/** received × 100 / total in 64 bits, capped at 100; 0 when total is 0. */
uint8_t fw_update_progress_percent(uint64_t received, uint64_t total);
/** "%8.2f kB/s, <received><unit>/<total><unit>": bytes ("B") up to a total
 *  of 2048, else kilobytes ("kB"). */
void fw_update_progress_format(MivoString* text, uint64_t received, uint64_t total,
                               uint32_t bytes_per_second);

#ifdef __cplusplus
}
#endif
