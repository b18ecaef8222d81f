/**
 * @file mcu_ucpd.h
 * Model of UCPD1: CC line levels with Type-C detector events, a receiver
 * that takes whole messages (BMC, 4b5b and CRC are left out), the
 * transmitter, Hard Reset signalling, and the interrupt flags on
 * MCU_IRQ_UCPD1. The far end of the cable is a partner callback.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_UCPD_MESSAGE_MAX 32

/* Interrupt flag bits. */
#define MCU_UCPD_IRQ_TYPEC_EVENT (1U << 0)
#define MCU_UCPD_IRQ_RX_ORDERED_SET (1U << 1)
#define MCU_UCPD_IRQ_RX_MSG_END (1U << 2)
#define MCU_UCPD_IRQ_RX_ERROR (1U << 3)
#define MCU_UCPD_IRQ_RX_HARD_RESET (1U << 4)
#define MCU_UCPD_IRQ_TX_MSG_SENT (1U << 5)
#define MCU_UCPD_IRQ_TX_MSG_DISCARDED (1U << 6)
#define MCU_UCPD_IRQ_TX_MSG_ABORTED (1U << 7)
#define MCU_UCPD_IRQ_TX_IS_EMPTY (1U << 8)
#define MCU_UCPD_IRQ_HARD_RESET_SENT (1U << 9)

typedef struct {
    uint8_t half_bit_clock_divider;
    uint8_t inter_frame_gap;
    uint8_t transition_window;
    uint8_t kernel_clock_prescaler;
    bool enabled;
    bool sink_front_end; /**< Rd on both lines */
    bool dead_battery_released;
} McuUcpdConfig;

/* The chip's side -------------------------------------------------------- */

void mcu_ucpd_configure(const McuUcpdConfig* config);
McuUcpdConfig mcu_ucpd_get_config(void);
void mcu_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2);
void mcu_ucpd_detectors_enable(bool enable);
void mcu_ucpd_select_line(uint8_t line);
/** Receiver on, the next message goes to buffer. */
void mcu_ucpd_rx_arm(uint8_t* buffer, size_t size);
/** Receiver stays on, the buffer is released; length of the last message. */
size_t mcu_ucpd_rx_disarm(void);
void mcu_ucpd_rx_disable(void);
bool mcu_ucpd_rx_enabled(void);
uint8_t mcu_ucpd_rx_ordered_set(void);
void mcu_ucpd_irq_enable(uint32_t mask);
void mcu_ucpd_irq_disable(uint32_t mask);
uint32_t mcu_ucpd_irq_status(void);
void mcu_ucpd_irq_clear(uint32_t mask);
void mcu_ucpd_transmit(uint8_t ordered_set, const uint8_t* data, size_t size);
void mcu_ucpd_send_hard_reset(void);

/* The cable's side ------------------------------------------------------- */

typedef enum {
    McuUcpdPartnerMessage = 0,   /**< the chip sent a message */
    McuUcpdPartnerHardReset = 1, /**< the chip sent Hard Reset signalling */
    McuUcpdPartnerListening = 2, /**< the chip's receiver came on */
} McuUcpdPartnerEvent;

/** Called outside the model's lock, in the thread that drove the chip. */
typedef void (*McuUcpdPartner)(McuUcpdPartnerEvent event, uint8_t ordered_set, const uint8_t* data,
                               size_t size, void* context);
void mcu_ucpd_set_partner(McuUcpdPartner partner, void* context);

/** Levels the source puts on the CC lines (0..3); a change raises a Type-C
 *  event while the detectors are on, or when they come on again. */
void mcu_ucpd_set_cc_levels(uint8_t cc1, uint8_t cc2);
/** A message from the far end; dropped unless the receiver is on. Kept in
 *  order until the chip arms its buffer again. */
void mcu_ucpd_deliver(uint8_t ordered_set, const uint8_t* data, size_t size);
/** A message that fails its CRC. */
void mcu_ucpd_deliver_corrupt(void);
void mcu_ucpd_deliver_hard_reset(void);
/** Fault: the next n transmissions end discarded (no flag at all when
 *  silent: the transmitter then looks busy for ever). */
void mcu_ucpd_discard_next(unsigned n, bool silent);
/** Back to reset: nothing attached, no partner, nothing pending. */
void mcu_ucpd_reset_state(void);

#ifdef __cplusplus
}
#endif
