/**
 * @file mivo_hal_interrupt_isr.h
 * Peripheral interrupts that drivers attach a handler to, their priority
 * scheme, and the core's fault and clock-failure exceptions.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mivo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalInterruptIdSdMmc1 = 0,
    MivoHalInterruptIdGPDMA1Channel0,
    MivoHalInterruptIdGPDMA1Channel1,
    MivoHalInterruptIdGPDMA1Channel2,
    MivoHalInterruptIdGPDMA1Channel3,
    MivoHalInterruptIdGPDMA1Channel4,
    MivoHalInterruptIdGPDMA1Channel5,
    MivoHalInterruptIdGPDMA1Channel6,
    MivoHalInterruptIdGPDMA1Channel7,
    MivoHalInterruptIdGPDMA1Channel8,
    MivoHalInterruptIdGPDMA1Channel9,
    MivoHalInterruptIdGPDMA1Channel10,
    MivoHalInterruptIdGPDMA1Channel11,
    MivoHalInterruptIdGPDMA1Channel12,
    MivoHalInterruptIdGPDMA1Channel13,
    MivoHalInterruptIdGPDMA1Channel14,
    MivoHalInterruptIdGPDMA1Channel15,
    MivoHalInterruptIdLPDMA1Channel0,
    MivoHalInterruptIdLPDMA1Channel1,
    MivoHalInterruptIdLPDMA1Channel2,
    MivoHalInterruptIdLPDMA1Channel3,
    MivoHalInterruptIdDMA2D,
    MivoHalInterruptIdGPU2D,
    MivoHalInterruptIdGPU2DError,
    MivoHalInterruptIdUsart1,
    MivoHalInterruptIdUsart2,
    MivoHalInterruptIdUsart3,
    MivoHalInterruptIdUsart6,
    MivoHalInterruptIdUart4,
    MivoHalInterruptIdUart5,
    MivoHalInterruptIdRcc,
    MivoHalInterruptIdLPUART1,
    MivoHalInterruptIdLPTIM1,
    MivoHalInterruptIdLPTIM2,
    MivoHalInterruptIdLPTIM3,
    MivoHalInterruptIdLPTIM4,
    MivoHalInterruptIdUCPD1,
    MivoHalInterruptIdUSBHS,
    MivoHalInterruptIdMax,
} MivoHalInterruptId;

/** Hardware priority = 10 - value; a smaller hardware number preempts. */
typedef enum {
    MivoHalInterruptPriorityLowest = -3,
    MivoHalInterruptPriorityLower = -2,
    MivoHalInterruptPriorityLow = -1,
    MivoHalInterruptPriorityNormal = 0,
    MivoHalInterruptPriorityHigh = 1,
    MivoHalInterruptPriorityHigher = 2,
    MivoHalInterruptPriorityHighest = 3,
    MivoHalInterruptPriorityKamiSama = 6,
} MivoHalInterruptPriority;

typedef void (*MivoHalInterruptISR)(void* context);

void mivo_hal_interrupt_init(void);

/** Attaches (handler given) or detaches (NULL). Halts on an id of 38 or
 *  more, a priority outside -3..3 and 6, or an id that already has one. */
void mivo_hal_interrupt_set_isr_ex(MivoHalInterruptId id, MivoHalInterruptPriority priority,
                                   MivoHalInterruptISR isr, void* context);
/** Priority Normal once the kernel runs, KamiSama before. */
void mivo_hal_interrupt_set_isr(MivoHalInterruptId id, MivoHalInterruptISR isr, void* context);

/** Always 0: time in interrupts is not measured. */
uint32_t mivo_hal_interrupt_get_time_in_isr_total(void);

/** Whether the caller runs in an interrupt or exception handler. */
bool mivo_hal_interrupt_is_active(void);

/** Exception handlers (the vector table calls them). */
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void SysTick_Handler(void);
void TAMP_IRQHandler(void);
void FPU_IRQHandler(void);

/** Host: installs the vector table in the interrupt controller model (the
 *  device does this with the vector table base). */
void mivo_hal_interrupt_install_vectors(void);

#ifdef __cplusplus
}
#endif
