/**
 * @file mivo_hal_os.h
 * The kernel's tick source.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void mivo_hal_os_init(void);

/** SysTick: the kernel's tick once the scheduler runs, nothing before.
 *  (Host: the kernel stand-in counts its own tick; this only counts.) */
void mivo_hal_os_tick(void);

#ifdef __cplusplus
}
#endif
