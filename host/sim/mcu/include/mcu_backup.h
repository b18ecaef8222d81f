/**
 * @file mcu_backup.h
 * The backup domain: backup SRAM, the tamper unit's backup registers and
 * the real-time clock with its clock source. It survives resets (it is
 * kept in the board folder); losing the backup supply clears it.
 *
 * The calendar runs from the host's real-time clock plus the offset that
 * the last setting stored, so time passes while the board is off.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_BACKUP_SRAM_BYTES 2048U
#define MCU_BACKUP_REGISTERS 32U

uint8_t* mcu_backup_sram(void);
uint32_t mcu_backup_register_read(unsigned index);
void mcu_backup_register_write(unsigned index, uint32_t value);

/** The backup-domain software reset: RTC, its clock source, LSE and the
 *  backup registers go back to reset values (backup SRAM stays). */
void mcu_backup_domain_reset(void);

/** Tests and the control interface: the backup supply was lost; backup
 *  SRAM is cleared as well. */
void mcu_backup_domain_lose(void);

/* RTC ------------------------------------------------------------------------ */

typedef enum {
    McuRtcClockNone = 0,
    McuRtcClockLse = 1,
    McuRtcClockLsi = 2,
    McuRtcClockHse = 3,
} McuRtcClock;

typedef struct {
    bool lse_on;
    uint8_t lse_drive;
    McuRtcClock clock_source;
    bool enabled;
    bool bus_clock;
    bool format_24h;
    uint8_t async_prescaler;
    uint16_t sync_prescaler;
    bool bypass_shadow;
    bool unprivileged_access;
    uint32_t init_count; /**< how often the calendar was set (tests) */
} McuRtcConfig;

McuRtcConfig* mcu_rtc(void);

/** Write-protection key register: 0xCA then 0x53 opens, anything else
 *  closes. */
void mcu_rtc_write_protect_key(uint8_t key);

/** Initialisation mode (the calendar stops; TR and DR become writable). */
bool mcu_rtc_enter_init(void);
bool mcu_rtc_in_init(void);
void mcu_rtc_exit_init(void);

/** Time register: BCD hours, minutes, seconds as the chip lays them out
 *  (HT HU MNT MNU ST SU). Date register: BCD year (two digits), weekday in
 *  bits 13..15, BCD month, BCD day. */
uint32_t mcu_rtc_read_time(void);
uint32_t mcu_rtc_read_date(void);
/** Only in initialisation mode with write protection open. */
void mcu_rtc_write_time(uint32_t tr);
void mcu_rtc_write_date(uint32_t dr);

/** Shadow register synchronisation flag (RSF). */
bool mcu_rtc_sync_flag(void);
void mcu_rtc_clear_sync_flag(void);

/** Tests: the host time (Unix seconds) the calendar reads; 0 goes back to
 *  the host clock. */
void mcu_rtc_set_host_time(int64_t unix_seconds);

#ifdef __cplusplus
}
#endif
