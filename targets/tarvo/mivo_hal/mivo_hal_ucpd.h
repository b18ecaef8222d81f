/**
 * @file mivo_hal_ucpd.h
 * UCPD1, the USB Power Delivery PHY, in sink mode: CC line levels and
 * their Type-C detectors, the receiver with its ordered-set detection, the
 * transmitter and its interrupts. The receive and transmit transfers run
 * on the peripheral's two DMA channels inside this layer.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo_hal_interrupt_isr.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Levels of a CC line as the Type-C detector reports them. */
typedef enum : uint8_t {
    MivoHalUcpdCcLevelNone = 0,
    MivoHalUcpdCcLevelDefault = 1, /**< default USB current */
    MivoHalUcpdCcLevel1500ma = 2,
    MivoHalUcpdCcLevel3000ma = 3,
} MivoHalUcpdCcLevel;

typedef enum : uint8_t {
    MivoHalUcpdOrderedSetSop = 0,
    MivoHalUcpdOrderedSetSop1 = 1,
    MivoHalUcpdOrderedSetSop2 = 2,
    MivoHalUcpdOrderedSetSop1Debug = 3,
    MivoHalUcpdOrderedSetSop2Debug = 4,
    MivoHalUcpdOrderedSetCableReset = 5,
} MivoHalUcpdOrderedSet;

/** Interrupt sources (status and enable bits). */
typedef enum : uint32_t {
    MivoHalUcpdIrqTypeCEvent = 1U << 0,
    MivoHalUcpdIrqRxOrderedSet = 1U << 1,
    MivoHalUcpdIrqRxMsgEnd = 1U << 2,
    MivoHalUcpdIrqRxError = 1U << 3, /**< with RxMsgEnd: the message is bad */
    MivoHalUcpdIrqRxHardReset = 1U << 4,
    MivoHalUcpdIrqTxMsgSent = 1U << 5,
    MivoHalUcpdIrqTxMsgDiscarded = 1U << 6,
    MivoHalUcpdIrqTxMsgAborted = 1U << 7,
    MivoHalUcpdIrqTxIsEmpty = 1U << 8,
    MivoHalUcpdIrqHardResetSent = 1U << 9,
} MivoHalUcpdIrq;

typedef struct {
    uint8_t half_bit_clock_divider; /**< HBITCLKDIV */
    uint8_t inter_frame_gap;        /**< IFRGAP */
    uint8_t transition_window;      /**< TRANSWIN */
    uint8_t kernel_clock_prescaler; /**< PSC_UCPDCLK, divide by 2^n */
} MivoHalUcpdConfig;

/** CC pins analog, peripheral and CRC clocked, configuration written,
 *  SOP and Hard Reset receive ordered sets, dead-battery pull-downs
 *  released, sink front end on both lines, DMA requests on, enabled. */
void mivo_hal_ucpd_init(const MivoHalUcpdConfig* config);
void mivo_hal_ucpd_deinit(void);

/** Both CC line levels now. */
void mivo_hal_ucpd_get_cc_levels(MivoHalUcpdCcLevel* cc1, MivoHalUcpdCcLevel* cc2);
/** Type-C detectors of both lines on or off. */
void mivo_hal_ucpd_detectors_enable(bool enable);
/** The CC line (1 or 2) the PHY talks on. */
void mivo_hal_ucpd_select_line(uint8_t line);

/** Receiver on, receiving into buffer (the next message only). */
void mivo_hal_ucpd_rx_start(uint8_t* buffer, size_t size);
/** Receive transfer stopped; the bytes of the last message. */
size_t mivo_hal_ucpd_rx_stop(void);
/** Receiver off. */
void mivo_hal_ucpd_rx_disable(void);
MivoHalUcpdOrderedSet mivo_hal_ucpd_rx_ordered_set(void);

void mivo_hal_ucpd_irq_enable(uint32_t mask);
void mivo_hal_ucpd_irq_disable(uint32_t mask);
uint32_t mivo_hal_ucpd_irq_status(void);
void mivo_hal_ucpd_irq_clear(uint32_t mask);

/** Starts sending size bytes (header and objects) with the ordered set;
 *  the end is TxMsgSent, TxMsgDiscarded or TxMsgAborted. */
void mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSet ordered_set, const uint8_t* data, size_t size);
/** Sends Hard Reset signalling. */
void mivo_hal_ucpd_send_hard_reset(void);

/** The UCPD1 interrupt at the highest priority; NULL detaches it. */
void mivo_hal_ucpd_set_isr(MivoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
