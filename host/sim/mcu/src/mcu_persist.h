// Layout of the board files. These are the host's own formats; the chip
// state inside them (backup SRAM, OTP) keeps the device's byte order.
#pragma once

#include <cstdint>

#include "mcu_backup.h"
#include "mcu_flash.h"

namespace mcu {

struct RtcCalendar {
    bool running;           // the calendar was set and counts
    int64_t offset_seconds; // calendar time minus host time
    uint8_t weekday_at_set; // 1..7
    int64_t day_at_set;     // days since 1970 of the calendar when set
};

struct BackupFile {
    char magic[8]; // "ORLBKUP1"
    uint8_t sram[MCU_BACKUP_SRAM_BYTES];
    uint32_t registers[MCU_BACKUP_REGISTERS];
    McuRtcConfig rtc;
    RtcCalendar calendar;
};

struct FlashFile {
    char magic[8]; // "ORLFLSH1"
    uint8_t otp[MCU_OTP_BYTES];
    uint8_t pa15_pupen;
    uint8_t reserved[3];
    uint32_t uid[3];
};

// The secure AES block's hardware unique key: random per chip, readable by
// no bus (only mcu_saes uses it).
struct KeyFile {
    char magic[8]; // "ORLHUK01"
    uint8_t key[32];
};

BackupFile& backup_file();
FlashFile& flash_file();
KeyFile& key_file();

void fresh_backup(BackupFile& file);
void fresh_flash(FlashFile& file, const uint32_t uid[3]);
/** A new random key, as a chip of its own. */
void fresh_key(KeyFile& file);

} // namespace mcu
