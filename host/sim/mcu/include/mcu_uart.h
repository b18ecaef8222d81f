/**
 * @file mcu_uart.h
 * The six U(S)ARTs: configuration as the HAL writes it, 8-byte transmit
 * and receive FIFOs, error flags, automatic baud-rate detection, and DMA
 * requests. What a port transmits goes to its sink (the debug port's sink
 * is the process's standard output, written a burst per call by a thread of
 * its own); what a peer sends is fed in.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_UART_PORTS 6
#define MCU_UART_FIFO_DEPTH 8

/* Status bits */
#define MCU_UART_FE (1U << 1)
#define MCU_UART_NE (1U << 2)
#define MCU_UART_ORE (1U << 3)
#define MCU_UART_PE (1U << 0)

typedef struct {
    bool enabled;     /**< UE */
    bool transmitter; /**< TE */
    bool receiver;    /**< RE */
    bool fifo_enabled;
    bool over8;
    uint32_t prescaler; /**< division factor 1..256 */
    uint32_t divider;   /**< BRR */
    uint8_t word_bits;  /**< 7, 8 or 9 */
    uint8_t parity;     /**< 0 none, 1 even, 2 odd */
    uint8_t stop_bits;  /**< 0: 0.5, 1: 1, 2: 1.5, 3: 2 */
    bool parity_interrupt;
    bool rts;
    bool cts;
    bool rx_interrupt;    /**< RXFNEIE */
    bool error_interrupt; /**< EIE */
    bool dma_tx;          /**< DMAT */
    bool dma_rx;          /**< DMAR */
    uint32_t dma_tx_request;
    uint32_t dma_rx_request;
    bool auto_baud;
    uint8_t auto_baud_mode;
    bool auto_baud_flag;  /**< ABRF */
    bool auto_baud_error; /**< ABRE */
    uint32_t errors;      /**< FE, NE, ORE, PE bits */
    bool kernel_sysclk;
} McuUartConfig;

/** Configuration of port 0..5 (USART1, USART2, USART3, UART4, UART5,
 *  USART6). Changes must be made by the port's holder. */
McuUartConfig* mcu_uart(unsigned port);

/** Room left in the transmit FIFO (0 while the peer holds CTS). */
unsigned mcu_uart_tx_room(unsigned port);
/** Writes one byte to the transmit FIFO (dropped when full). */
void mcu_uart_tx_write(unsigned port, uint8_t byte);
bool mcu_uart_tx_empty(unsigned port);
/** Flush request of the transmit FIFO. */
void mcu_uart_tx_flush(unsigned port);

bool mcu_uart_rx_available(unsigned port);
uint8_t mcu_uart_rx_read(unsigned port);
/** Flush request of the receive FIFO. */
void mcu_uart_rx_flush(unsigned port);
/** Drops the peer's bytes still on the line behind the receive FIFO (the
 *  peer abandoned them); the FIFO keeps its own. Calls no watch. */
void mcu_uart_rx_drop_line(unsigned port);

/** Clears error bits (write 1 to clear). */
void mcu_uart_clear_errors(unsigned port, uint32_t bits);

/** Re-evaluates DMA requests and interrupts after the HAL changed the
 *  configuration or a DMA channel of this port. */
void mcu_uart_update(unsigned port);

/* The other side of the wire --------------------------------------------------- */

/** Receives what the port transmits, from the transmitting thread. */
typedef void (*McuUartSink)(unsigned port, const uint8_t* data, size_t size, void* context);

/** Replaces the sink of a port; NULL drops the bytes. */
void mcu_uart_set_sink(unsigned port, McuUartSink sink, void* context);

/** Told after a change that may let the port take more bytes or send what
 *  it holds: a configuration update, a read or flush of its FIFO, bytes fed
 *  or sent. Called from the thread that made the change, without the
 *  model's lock; it must only take note (the wire wakes its thread). */
typedef void (*McuUartWatch)(unsigned port, void* context);

/** Replaces the watch of a port; NULL removes it. */
void mcu_uart_set_watch(unsigned port, McuUartWatch watch, void* context);

/** Bytes arriving from the peer (queued while the FIFO is full). */
void mcu_uart_feed(unsigned port, const uint8_t* data, size_t size);

/** Bytes a peer sent at `rate` bits per second (0: the port's own rate).
 *  While the two rates differ by more than 3 % each byte arrives garbled,
 *  with a framing error. An automatic baud-rate detection in the 0x55-frame
 *  mode completes at the first 0x55 sent at any rate and takes that rate;
 *  the other modes take the rate of the first byte. */
void mcu_uart_feed_at(unsigned port, const uint8_t* data, size_t size, uint32_t rate);

/** The port's line rate from its configuration and the clock tree (bits
 *  per second), 0 while it is disabled. */
uint32_t mcu_uart_line_rate(unsigned port);

/** Whether two line rates are close enough to understand each other. */
bool mcu_uart_rates_match(uint32_t a, uint32_t b);

/** What a byte sent at one rate looks like received at another: fixed, so
 *  tests can tell it apart, and never the byte itself. */
uint8_t mcu_uart_garble(uint8_t byte);

/** Whether the chip's RTS line asks the peer to send: flow control is on,
 *  the receiver runs and has room (a DMA reception is armed, or the FIFO
 *  is not full). Without flow control the peer may always send. */
bool mcu_uart_rts_asserted(unsigned port);

/** What the port can take from the peer right now, read in one go: 0
 *  unless it is enabled with its receiver on and RTS asserted; the rest of
 *  an armed DMA reception (at least 1); otherwise its whole FIFO depth when
 *  the FIFO is empty, or a byte at a time. */
uint32_t mcu_uart_rx_room(unsigned port);

/** Tests: the next received byte carries these error bits. */
void mcu_uart_inject_errors(unsigned port, uint32_t bits);

/** Tests: the peer holds CTS (the chip may not send). */
void mcu_uart_set_cts_blocked(unsigned port, bool blocked);
/** Tests: whether the peer holds CTS now (its hold has reached the chip). */
bool mcu_uart_is_cts_blocked(unsigned port);

/** Tests: result of the next automatic baud-rate detection, instead of
 *  waiting for the peer's bytes. */
void mcu_uart_set_auto_baud_result(unsigned port, bool detected, bool error);

/** Writes out what the debug port has sent and its terminal has not yet
 *  taken, before the process ends. */
void mcu_uart_settle(void);
/** From now on the debug port writes in the sending thread: a halted
 *  system's report is out before the process ends. */
void mcu_uart_write_through(void);

/** Tests: every port back to reset, sinks to their defaults. */
void mcu_uart_reset_state(void);

#ifdef __cplusplus
}
#endif
