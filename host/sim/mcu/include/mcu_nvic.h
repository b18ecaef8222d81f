/**
 * @file mcu_nvic.h
 * The interrupt controller and the dispatcher that runs handlers.
 *
 * A pending, enabled line is handled by one dispatcher thread, highest
 * hardware priority (lowest number) first. The handler runs through the
 * runner installed by the firmware side, which marks the thread as being
 * in that interrupt (and takes the interrupt lock the critical sections
 * share), so the firmware sees interrupt context as on the device.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Interrupt lines of the chip. */
#define MCU_NVIC_LINES 141

/* Lines the HAL uses by number. */
#define MCU_IRQ_TAMP 4
#define MCU_IRQ_RCC 9
#define MCU_IRQ_EXTI0 11      /**< EXTI lines 0..15 are 11..26 */
#define MCU_IRQ_GPDMA1_CH0 29 /**< channels 0..7 are 29..36 */
#define MCU_IRQ_USART1 61
#define MCU_IRQ_USART2 62
#define MCU_IRQ_USART3 63
#define MCU_IRQ_UART4 64
#define MCU_IRQ_UART5 65
#define MCU_IRQ_LPUART1 66
#define MCU_IRQ_OTG_HS 73
#define MCU_IRQ_SDMMC1 78
#define MCU_IRQ_GPDMA1_CH8 80 /**< channels 8..15 are 80..87 */
#define MCU_IRQ_FPU 95
#define MCU_IRQ_UCPD1 106
#define MCU_IRQ_LPTIM4 110
#define MCU_IRQ_USART6 126

/** A vector: the handler of one exception number. */
typedef void (*McuVector)(void);

/** Runs `vector` for exception number `exception` in interrupt context. */
typedef void (*McuInterruptRunner)(uint32_t exception, McuVector vector);

/** Installs the vector table (indexed by exception number, 16 + line for
 *  the lines) and the runner. The dispatcher thread starts on first use. */
void mcu_nvic_set_vectors(const McuVector* table, uint32_t count, McuInterruptRunner runner);

void mcu_nvic_enable(uint32_t line);
void mcu_nvic_disable(uint32_t line);
bool mcu_nvic_is_enabled(uint32_t line);
void mcu_nvic_set_priority(uint32_t line, uint8_t priority);
uint8_t mcu_nvic_get_priority(uint32_t line);

/** Marks a line pending; it is handled once it is enabled. */
void mcu_nvic_set_pending(uint32_t line);
void mcu_nvic_clear_pending(uint32_t line);

/** Waits until the line's handler has run for what is pending on it (at
 *  once when the line is disabled or has no handler), however long the host
 *  takes. Not from a handler, nor with the model's lock held. */
void mcu_nvic_wait_handled(uint32_t line);
/** Tests: threads now waiting in mcu_nvic_wait_handled. */
uint32_t mcu_nvic_handled_waiters(void);

/** Tests: waits until no enabled line is pending and no handler runs. */
void mcu_nvic_wait_idle(void);

#ifdef __cplusplus
}
#endif
