/*
 * Keeps the date and time in the battery domain's calendar, converting between DateTime fields and
 * packed BCD registers. Early init selects the crystal as clock source; the later init sets the
 * prescalers and writes a first date when the marker is missing. That first write and the setter
 * share write_calendar, which unlocks the registers, stops the calendar and locks them again.
 */
#include "mivo_hal_rtc.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "mcu_backup.h"
#include "mcu_core.h"
#include "mcu_rcc.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_interrupt_isr.h"

namespace {

// Holds for 0 to 99, two digits of 4 bits: 59 gives 5 << 4 | 9 = 0x59.
uint32_t to_bcd(unsigned value) {
    return ((value / 10U) << 4) | (value % 10U);
}

unsigned from_bcd(uint32_t value) {
    return (value >> 4) * 10U + (value & 0xFU);
}

bool fits_calendar(const DateTime& dt) {
    return dt.year >= 2000 && dt.year <= 2099 && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
           dt.day <= 31 && dt.hour <= 23 && dt.minute <= 59 && dt.second <= 59 && dt.weekday >= 1 &&
           dt.weekday <= 7;
}

void write_calendar(const DateTime& dt) {
    mivo_hal::Critical critical;
    // These two keys, in this order, lift the write protection; a wrong key, such as the 0xFF at
    // the end, puts it back.
    mcu_rtc_write_protect_key(0xCA);
    mcu_rtc_write_protect_key(0x53);
    mcu_rtc_enter_init();
    while(!mcu_rtc_in_init()) {
    }
    mcu_rtc_write_time((to_bcd(dt.hour) << 16) | (to_bcd(dt.minute) << 8) | to_bcd(dt.second));
    // 1 January 2025 with weekday 3 packs to 0x256101.
    mcu_rtc_write_date((to_bcd(dt.year - 2000U) << 16) |
                       (static_cast<uint32_t>(dt.weekday & 7U) << 13) | (to_bcd(dt.month) << 8) |
                       to_bcd(dt.day));
    mcu_rtc_exit_init();
    mivo_hal_rtc_sync_shadow();
    mcu_rtc_write_protect_key(0xFF);
}

} // namespace

void mivo_hal_rtc_init_early(void) {
    McuRtcConfig* rtc = mcu_rtc();
    if(rtc->clock_source != McuRtcClockLse) {
        // The bus clock of the power block is left as it was found.
        const bool pwr_was_on = mivo_hal_bus_is_enabled(MivoHalBusPWR);
        if(!pwr_was_on)
            mivo_hal_bus_enable(MivoHalBusPWR);
        mcu_pwr()->backup_write_access = true;
        // A clock source already chosen can be changed only after this reset. It also wipes the
        // backup registers, so the marker is gone and mivo_hal_rtc_init sets the date anew.
        mcu_backup_domain_reset();
        rtc->lse_drive = 0;
        rtc->lse_on = true;
        mcu_rcc_clocks()->lse_on = true;
        rtc->clock_source = McuRtcClockLse;
        if(!pwr_was_on)
            mivo_hal_bus_disable(MivoHalBusPWR);
    }
    rtc->enabled = true;
    rtc->bus_clock = true;
}

void mivo_hal_rtc_deinit_early(void) {}

void mivo_hal_rtc_init(void) {
    McuRtcConfig* rtc = mcu_rtc();
    rtc->format_24h = true;
    // The crystal's 32,768 Hz is divided by (127 + 1) * (255 + 1) = 32,768, which gives one step a
    // second.
    rtc->async_prescaler = 127;
    rtc->sync_prescaler = 255;
    rtc->unprivileged_access = true;
    if(mcu_backup_register_read(0) != MIVO_HAL_RTC_MARKER) {
        mcu_backup_register_write(0, MIVO_HAL_RTC_MARKER);
        const DateTime fallback = {0, 0, 0, 1, 1, 2025, 3};
        write_calendar(fallback);
    }
    MIVO_LOG_I("MivoHalRtc", "Init OK");
}

void mivo_hal_rtc_get_datetime(DateTime* datetime) {
    mivo_check(datetime != nullptr);
    mivo_check(!mivo_hal_interrupt_is_active());
    uint32_t tr, dr;
    {
        mivo_hal::Critical critical;
        // Time before date: reading the time holds the date's shadow register until it is read
        // too, so midnight cannot fall between the two.
        tr = mcu_rtc_read_time();
        dr = mcu_rtc_read_date();
    }
    datetime->hour = static_cast<uint8_t>(from_bcd((tr >> 16) & 0x3F));
    datetime->minute = static_cast<uint8_t>(from_bcd((tr >> 8) & 0x7F));
    datetime->second = static_cast<uint8_t>(from_bcd(tr & 0x7F));
    datetime->year = static_cast<uint16_t>(2000U + from_bcd((dr >> 16) & 0xFF));
    datetime->weekday = static_cast<uint8_t>((dr >> 13) & 7);
    datetime->month = static_cast<uint8_t>(from_bcd((dr >> 8) & 0x1F));
    datetime->day = static_cast<uint8_t>(from_bcd(dr & 0x3F));
}

bool mivo_hal_rtc_set_datetime(const DateTime* datetime) {
    mivo_check(datetime != nullptr);
    mivo_check(!mivo_hal_interrupt_is_active());
    // Time from outside (a network server) reaches this: a year the two
    // BCD digits cannot hold would be stored as garbage digits.
    if(!fits_calendar(*datetime))
        return false;
    write_calendar(*datetime);
    return true;
}

uint32_t mivo_hal_rtc_get_timestamp(void) {
    DateTime now;
    mivo_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp(&now);
}

void mivo_hal_rtc_sync_shadow(void) {
    if(mcu_rtc()->bypass_shadow)
        return;
    // Cleared first, so that the wait ends on a fresh copy into the shadow registers and not on an
    // old flag.
    mcu_rtc_clear_sync_flag();
    while(!mcu_rtc_sync_flag()) {
    }
}
