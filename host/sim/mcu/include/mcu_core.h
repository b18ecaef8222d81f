/**
 * @file mcu_core.h
 * The Cortex-M33 core and the chip's small system blocks as the HAL sees
 * them: cycle counter, SysTick, fault status registers, MPU regions, vector
 * table base, debug unit, instruction cache, power controller, unique id.
 *
 * Plain state the HAL writes and reads; the models act only where the chip
 * would (the cycle counter runs, a jump leaves the process).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cycle counter ----------------------------------------------------------- */

/** Core clock the cycle counter counts at. */
#define MCU_CORE_CYCLES_PER_US 160U

/** Switches the counter on (it counts from the value it holds). */
void mcu_dwt_enable(bool enable);
uint32_t mcu_dwt_read(void);
void mcu_dwt_write(uint32_t value);

/** Tests: with a non-zero step the counter no longer follows the host
 *  clock; every read advances it by `step` cycles instead (spin loops end
 *  after a known number of reads). 0 goes back to the host clock. */
void mcu_dwt_set_step(uint32_t step);

/* SysTick ----------------------------------------------------------------- */

typedef struct {
    uint32_t reload;
    uint32_t value;
    bool enabled;
    bool interrupt;
    bool processor_clock;
} McuSysTick;

McuSysTick* mcu_systick(void);

/* Fault status (system control block) -------------------------------------- */

#define MCU_CFSR_IACCVIOL (1U << 0)
#define MCU_CFSR_DACCVIOL (1U << 1)
#define MCU_CFSR_MUNSTKERR (1U << 3)
#define MCU_CFSR_MSTKERR (1U << 4)
#define MCU_CFSR_MLSPERR (1U << 5)
#define MCU_CFSR_MMARVALID (1U << 7)
#define MCU_CFSR_IBUSERR (1U << 8)
#define MCU_CFSR_PRECISERR (1U << 9)
#define MCU_CFSR_IMPRECISERR (1U << 10)
#define MCU_CFSR_UNSTKERR (1U << 11)
#define MCU_CFSR_STKERR (1U << 12)
#define MCU_CFSR_LSPERR (1U << 13)
#define MCU_CFSR_BFARVALID (1U << 15)
#define MCU_CFSR_UNDEFINSTR (1U << 16)
#define MCU_CFSR_INVSTATE (1U << 17)
#define MCU_CFSR_INVPC (1U << 18)
#define MCU_CFSR_NOCP (1U << 19)
#define MCU_CFSR_STKOF (1U << 20)
#define MCU_CFSR_UNALIGNED (1U << 24)
#define MCU_CFSR_DIVBYZERO (1U << 25)

typedef struct {
    uint32_t cfsr;  /**< configurable fault status */
    uint32_t mmfar; /**< memory-management fault address */
    uint32_t bfar;  /**< bus fault address */
    bool usage_fault_enabled;
    bool bus_fault_enabled;
    bool mem_fault_enabled;
    uint32_t vtor;
    uint8_t pendsv_priority;
    bool trace_enabled;
    bool monitor_enabled;
    bool prefetch_enabled;
    bool icache_enabled;
    bool icache_direct_mapped;
    uint32_t fpu_exception_mask; /**< masked FPU exception sources (6 bits) */
} McuScb;

McuScb* mcu_scb(void);

/* MPU --------------------------------------------------------------------- */

#define MCU_MPU_REGIONS 8

typedef struct {
    uint32_t base;
    uint32_t limit; /**< last byte's address rounded down to 32 */
    bool enabled;
    bool read_only;
    bool privileged_only;
    bool execute_never;
    uint8_t attribute;
} McuMpuRegion;

typedef struct {
    bool enabled;
    bool privileged_default;
    uint8_t attributes[8];
    McuMpuRegion regions[MCU_MPU_REGIONS];
    uint32_t reprogram_count;
} McuMpu;

McuMpu* mcu_mpu(void);

/* Power controller ---------------------------------------------------------- */

typedef struct {
    bool backup_write_access; /**< DBP */
    bool vddio2_valid;
    uint8_t voltage_range;
    bool usb_supply_valid;
    bool usb_power_enabled;
    bool usb_booster_enabled;
    bool ucpd_dead_battery_disabled;
    uint16_t standby_pull_up[10]; /**< per port A..J */
    uint16_t standby_pull_down[10];
} McuPwr;

McuPwr* mcu_pwr(void);

/* Unique id ----------------------------------------------------------------- */

/** Word n (0..2) of the 96-bit unique id. */
uint32_t mcu_uid_word(unsigned n);

/** Tests: replaces the unique id of this run. */
void mcu_uid_set(const uint32_t words[3]);

#ifdef __cplusplus
}
#endif
