/**
 * @file mcu_bus.h
 * The chip's register bus.
 *
 * The models keep their state under one lock, and their threads (a DMA
 * stream, a line clock, a peer on a wire) act on it as the hardware does,
 * concurrently with the processor. The register structures the HAL gets
 * by pointer (mcu_uart, mcu_dma_channel, mcu_exti, mcu_sai, ...) are read
 * and written with that lock held, as a bus access is one step to the
 * peripheral. The calls of the models take it themselves.
 *
 * The lock is recursive. Its holder never enters a critical section,
 * waits for anything, or calls firmware code: interrupt handlers and
 * critical sections take it after the interrupt lock.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void mcu_bus_lock(void);
void mcu_bus_unlock(void);

#ifdef __cplusplus
}
#endif
