/*
 * Models the backup registers, the backup SRAM and an RTC calendar that is computed from host time
 * instead of being ticked. The calendar is a stored offset from the host clock, turned into BCD
 * time and date words on each read. To set it, the caller sends the unlock keys, enters init mode,
 * writes the staged words and exits, which turns them into a new offset. Register and calendar
 * calls take the shared model lock, while the SRAM and RTC configuration are handed out as bare
 * pointers, without it.
 */
#include "mcu_backup.h"

#include <cstring>
#include <ctime>

#include "mcu_lock.h"
#include "mcu_persist.h"

namespace {

// State kept outside the backup file: unlock progress, the words staged during init, the sync flag
// and the test clock.
struct Live {
    uint8_t key_stage = 0;
    bool write_protected = true;
    bool in_init = false;
    uint32_t init_time = 0;
    uint32_t init_date = 0;
    bool sync_flag = true;
    int64_t host_time_override = 0;
};

Live live;

// An override of 0 means "use the real clock", so the epoch itself cannot be set as host time.
int64_t host_now() {
    if(live.host_time_override != 0)
        return live.host_time_override;
    return static_cast<int64_t>(std::time(nullptr));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // day 306, and gives 719468 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, going through the same March-based 400-year eras of 146097 days.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned from_bcd(uint32_t value) {
    return (value >> 4) * 10 + (value & 0xF);
}

uint32_t to_bcd(unsigned value) {
    return ((value / 10) << 4) | (value % 10);
}

int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// The calendar registers for the current moment.
void current_registers(uint32_t& tr, uint32_t& dr) {
    // Callers hold the lock. During init the staged words are returned, so the calendar looks
    // frozen to readers.
    auto& file = mcu::backup_file();
    if(live.in_init) {
        tr = live.init_time;
        dr = live.init_date;
        return;
    }
    // The offset survives while the RTC is disabled or has no clock source, so once both are back
    // the time reads as if it had kept running.
    if(!file.calendar.running || !file.rtc.enabled || file.rtc.clock_source == McuRtcClockNone) {
        // Reset values: 2000-01-01, Monday, 00:00:00.
        tr = 0;
        dr = (1U << 13) | (1U << 8) | 1U;
        return;
    }
    const int64_t now = host_now() + file.calendar.offset_seconds;
    // Rounds down for times before 1970: now = -1 gives day -1 and second 86399, not day 0 with a
    // negative second.
    const int64_t day = (now >= 0 ? now : now - 86399) / 86400;
    const int64_t second_of_day = now - day * 86400;
    int64_t year = 0;
    unsigned month = 0, mday = 0;
    civil_from_days(day, year, month, mday);
    // The weekday is counted on from the one that was set, not derived from the date. Set to 7,
    // the next day gives (7 - 1 + 1) mod 7 + 1 = 1.
    const unsigned weekday =
        static_cast<unsigned>(
            floor_mod(file.calendar.weekday_at_set - 1 + (day - file.calendar.day_at_set), 7)) +
        1;
    const unsigned hours = static_cast<unsigned>(second_of_day / 3600);
    const unsigned minutes = static_cast<unsigned>(second_of_day / 60 % 60);
    const unsigned seconds = static_cast<unsigned>(second_of_day % 60);
    // Two BCD digits of the year: the century is lost, as on the chip.
    const unsigned yy = static_cast<unsigned>(floor_mod(year - 2000, 100));
    tr = (to_bcd(hours) << 16) | (to_bcd(minutes) << 8) | to_bcd(seconds);
    dr = (to_bcd(yy) << 16) | (weekday << 13) | (to_bcd(month) << 8) | to_bcd(mday);
}

} // namespace

uint8_t* mcu_backup_sram(void) {
    return mcu::backup_file().sram;
}

uint32_t mcu_backup_register_read(unsigned index) {
    if(index >= MCU_BACKUP_REGISTERS)
        return 0;
    mcu::Guard guard(mcu::lock());
    return mcu::backup_file().registers[index];
}

void mcu_backup_register_write(unsigned index, uint32_t value) {
    if(index >= MCU_BACKUP_REGISTERS)
        return;
    mcu::Guard guard(mcu::lock());
    mcu::backup_file().registers[index] = value;
}

// Stops the calendar and abandons an open init, but leaves the backup SRAM alone.
void mcu_backup_domain_reset(void) {
    mcu::Guard guard(mcu::lock());
    auto& file = mcu::backup_file();
    std::memset(file.registers, 0, sizeof(file.registers));
    file.rtc = McuRtcConfig{};
    file.calendar = mcu::RtcCalendar{};
    live.in_init = false;
    live.write_protected = true;
    live.key_stage = 0;
}

void mcu_backup_domain_lose(void) {
    // The reset below takes the same lock again, so the lock has to be recursive.
    mcu::Guard guard(mcu::lock());
    mcu_backup_domain_reset();
    std::memset(mcu::backup_file().sram, 0, MCU_BACKUP_SRAM_BYTES);
}

McuRtcConfig* mcu_rtc(void) {
    return &mcu::backup_file().rtc;
}

// Only 0xCA followed directly by 0x53 unlocks. Any other byte, including one sent after unlocking,
// locks again and restarts the sequence.
void mcu_rtc_write_protect_key(uint8_t key) {
    mcu::Guard guard(mcu::lock());
    if(live.key_stage == 0 && key == 0xCA) {
        live.key_stage = 1;
    } else if(live.key_stage == 1 && key == 0x53) {
        live.key_stage = 2;
        live.write_protected = false;
    } else {
        live.key_stage = 0;
        live.write_protected = true;
    }
}

bool mcu_rtc_enter_init(void) {
    mcu::Guard guard(mcu::lock());
    if(live.write_protected)
        return false;
    // Staging starts from the current calendar, so writing only the time keeps the date. Entering
    // again keeps what is already staged.
    if(!live.in_init) {
        current_registers(live.init_time, live.init_date);
        live.in_init = true;
    }
    return true;
}

bool mcu_rtc_in_init(void) {
    mcu::Guard guard(mcu::lock());
    return live.in_init;
}

void mcu_rtc_exit_init(void) {
    mcu::Guard guard(mcu::lock());
    if(!live.in_init)
        return;
    live.in_init = false;
    auto& file = mcu::backup_file();
    const uint32_t tr = live.init_time;
    const uint32_t dr = live.init_date;
    const int64_t year = 2000 + from_bcd((dr >> 16) & 0xFF);
    unsigned month = from_bcd((dr >> 8) & 0x1F);
    unsigned mday = from_bcd(dr & 0x3F);
    // A zero or too large month or a zero day is clamped, but a day past the month's end rolls
    // over: 31 February 2023 becomes 3 March.
    if(month < 1)
        month = 1;
    if(month > 12)
        month = 12;
    if(mday < 1)
        mday = 1;
    const int64_t day = days_from_civil(year, month, mday);
    const int64_t seconds = day * 86400 + from_bcd((tr >> 16) & 0x3F) * 3600 +
                            from_bcd((tr >> 8) & 0x7F) * 60 + from_bcd(tr & 0x7F);
    file.calendar.running = true;
    // Storing the difference lets the clock advance with the host: later reads add host time back
    // to it.
    file.calendar.offset_seconds = seconds - host_now();
    file.calendar.day_at_set = day;
    file.calendar.weekday_at_set = static_cast<uint8_t>((dr >> 13) & 7);
    if(file.calendar.weekday_at_set == 0)
        file.calendar.weekday_at_set = 1;
    file.rtc.init_count++;
    // The first flag read after leaving init returns false and the next returns true, so a polling
    // loop ends on its second pass.
    live.sync_flag = false;
}

uint32_t mcu_rtc_read_time(void) {
    mcu::Guard guard(mcu::lock());
    uint32_t tr = 0, dr = 0;
    current_registers(tr, dr);
    return tr;
}

uint32_t mcu_rtc_read_date(void) {
    mcu::Guard guard(mcu::lock());
    uint32_t tr = 0, dr = 0;
    current_registers(tr, dr);
    return dr;
}

void mcu_rtc_write_time(uint32_t tr) {
    mcu::Guard guard(mcu::lock());
    // Writes outside init or while locked are dropped silently. The mask keeps only the bits of
    // the time fields.
    if(live.in_init && !live.write_protected)
        live.init_time = tr & 0x007F7F7FU;
}

void mcu_rtc_write_date(uint32_t dr) {
    mcu::Guard guard(mcu::lock());
    if(live.in_init && !live.write_protected)
        live.init_date = dr & 0x00FFFF3FU;
}

bool mcu_rtc_sync_flag(void) {
    mcu::Guard guard(mcu::lock());
    // The hardware sets the flag again at the next calendar update.
    const bool flag = live.sync_flag;
    live.sync_flag = true;
    return flag;
}

void mcu_rtc_clear_sync_flag(void) {
    mcu::Guard guard(mcu::lock());
    live.sync_flag = false;
}

void mcu_rtc_set_host_time(int64_t unix_seconds) {
    mcu::Guard guard(mcu::lock());
    live.host_time_override = unix_seconds;
}
