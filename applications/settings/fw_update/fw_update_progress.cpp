/*
 * Turns raw byte counts into the percentage and the text line of a download, without keeping any
 * state.
 */
#include "fw_update_progress.h"

#include <inttypes.h>

#include "core/check.h"

namespace {

constexpr uint64_t kBytesShownAsIs = 2048;

} // namespace

extern "C" {

uint8_t fw_update_progress_percent(uint64_t received, uint64_t total) {
    if(total == 0)
        return 0;
    // Sizes past 42 MB overflow 32 bits once multiplied by 100.
    uint64_t percent = received >= total ? 100 : received * 100 / total;
    return static_cast<uint8_t>(percent);
}

void fw_update_progress_format(MivoString* text, uint64_t received, uint64_t total,
                               uint32_t bytes_per_second) {
    mivo_check(text != nullptr);
    const char* unit = "B";
    // The total alone picks the unit, so both numbers share it. Shifts round down: 1500000 of
    // 4000000 bytes at 1536 B/s reads 1.50 kB/s, 1464kB/3906kB.
    if(total > kBytesShownAsIs) {
        received >>= 10;
        total >>= 10;
        unit = "kB";
    }
    mivo_string_printf(text, "%8.2f kB/s, %" PRIu64 "%s/%" PRIu64 "%s",
                       static_cast<double>(static_cast<float>(bytes_per_second) / 1024.0f),
                       received, unit, total, unit);
}

} // extern "C"
