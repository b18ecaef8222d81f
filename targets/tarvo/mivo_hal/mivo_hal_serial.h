/**
 * @file mivo_hal_serial.h
 * Serial ports: the driver of the six U(S)ARTs (polled, interrupt and DMA
 * transfers) and serial control, which owns the port handles and keeps the
 * debug log on its port whenever nobody else holds it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The values index the handles array of the serial control, so they must run from 0 without gaps. */
typedef enum {
    MivoHalSerialIdUsart1 = 0,
    MivoHalSerialIdUsart2 = 1,
    MivoHalSerialIdUsart3 = 2,
    MivoHalSerialIdUart4 = 3,
    MivoHalSerialIdUart5 = 4,
    MivoHalSerialIdUsart6 = 5,
    /* Counts the ports, and also stands for "no port" when the log port is chosen; it is not a
       valid id for acquire or is_acquired, which check for id < 6. */
    MivoHalSerialIdMax = 6,
} MivoHalSerialId;

/* The handles live in an array inside the serial control. Callers borrow a pointer between acquire
   and release and must not free it. */
typedef struct {
    MivoHalSerialId id;
    /* Set on acquire and cleared on release. A port that merely carries the log keeps this false,
       which is why an acquire can take it away from the log. */
    bool in_use;
} MivoHalSerialHandle;

/* Each value is a bit of its own, so events can be joined in one mask and tested apart: Data with
   OverrunError is 1 | 32 = 33. */
typedef enum {
    MivoHalSerialRxEventData = 1,
    MivoHalSerialRxEventIdle = 2,
    MivoHalSerialRxEventFrameError = 4,
    MivoHalSerialRxEventNoiseError = 8,
    MivoHalSerialRxEventParityError = 16,
    MivoHalSerialRxEventOverrunError = 32,
} MivoHalSerialRxEvent;

typedef enum {
    MivoHalSerialTxEventComplete = 1,
} MivoHalSerialTxEvent;

typedef void (*MivoHalSerialRxCallback)(MivoHalSerialHandle* handle, MivoHalSerialRxEvent event,
                                        void* context);
typedef void (*MivoHalSerialTxCallback)(MivoHalSerialHandle* handle, MivoHalSerialTxEvent event,
                                        void* context);

/* Tx and Rx are separate bits, and TxRx is both: 1 | 2 = 3. */
typedef enum {
    MivoHalSerialDirectionNone = 0,
    MivoHalSerialDirectionTx = 1,
    MivoHalSerialDirectionRx = 2,
    MivoHalSerialDirectionTxRx = 3,
} MivoHalSerialDirection;

/* These are selectors and not bit counts: 8 data bits is the value 1, so a plain number of bits
   must not be cast to this type. */
typedef enum {
    MivoHalSerialConfigDataBits7 = 0,
    MivoHalSerialConfigDataBits8 = 1,
    MivoHalSerialConfigDataBits9 = 2,
} MivoHalSerialConfigDataBits;

typedef enum {
    MivoHalSerialConfigParityNone = 0,
    MivoHalSerialConfigParityEven = 1,
    MivoHalSerialConfigParityOdd = 2,
} MivoHalSerialConfigParity;

/* The value is not the number of stop bits: one stop bit is 1, but two stop bits is 3, because the
   half steps take values of their own. */
typedef enum {
    MivoHalSerialConfigStopBits_0_5 = 0,
    MivoHalSerialConfigStopBits_1 = 1,
    MivoHalSerialConfigStopBits_1_5 = 2,
    MivoHalSerialConfigStopBits_2 = 3,
} MivoHalSerialConfigStopBits;

/* Rts and Cts are separate bits, and RtsCts is both: 1 | 2 = 3. */
typedef enum {
    MivoHalSerialHwFlowControlNone = 0,
    MivoHalSerialHwFlowControlRts = 1,
    MivoHalSerialHwFlowControlCts = 2,
    MivoHalSerialHwFlowControlRtsCts = 3,
} MivoHalSerialHwFlowControl;

typedef enum {
    MivoHalSerialAutoBaudRateModeStartBit = 0,
    MivoHalSerialAutoBaudRateModeFallingEdge = 1,
    MivoHalSerialAutoBaudRateMode0x7FFrame = 2,
    MivoHalSerialAutoBaudRateMode0x55Frame = 3,
} MivoHalSerialAutoBaudRateMode;

/* Serial control ----------------------------------------------------------- */

void mivo_hal_serial_control_init(void);
/** The port's handle, or NULL when it is taken. */
MivoHalSerialHandle* mivo_hal_serial_control_acquire(MivoHalSerialId id);
/* Takes a handle that is currently acquired. The port is deinitialised as part of the release and,
   if it is the configured log port, is set up again for the log at once, so the caller must not
   touch the handle afterwards. */
void mivo_hal_serial_control_release(MivoHalSerialHandle* handle);
/** Whether a port is taken. */
bool mivo_hal_serial_control_is_acquired(MivoHalSerialId id);
/** The log port (MivoHalSerialIdMax: none) and its rate (9600..4,000,000). */
void mivo_hal_serial_control_set_logging_config(MivoHalSerialId id, uint32_t baud_rate);

/* Port driver --------------------------------------------------------------- */

void mivo_hal_serial_init(MivoHalSerialHandle* handle, uint32_t baud_rate);
/* Serial control calls this itself on release and when it takes a port away from the log. */
void mivo_hal_serial_deinit(MivoHalSerialHandle* handle);
void mivo_hal_serial_suspend(MivoHalSerialHandle* handle);
void mivo_hal_serial_resume(MivoHalSerialHandle* handle);
void mivo_hal_serial_set_config(MivoHalSerialHandle* handle, MivoHalSerialConfigDataBits data_bits,
                                MivoHalSerialConfigParity parity,
                                MivoHalSerialConfigStopBits stop_bits);
void mivo_hal_serial_set_transfer_direction(MivoHalSerialHandle* handle,
                                            MivoHalSerialDirection direction);
/* The range accepted for the log rate is a fixed check in serial control and does not come from
   this function. */
bool mivo_hal_serial_is_baud_rate_supported(MivoHalSerialHandle* handle, uint32_t baud_rate);
void mivo_hal_serial_set_baud_rate(MivoHalSerialHandle* handle, uint32_t baud_rate);
uint32_t mivo_hal_serial_get_baud_rate(MivoHalSerialHandle* handle);
bool mivo_hal_serial_set_auto_baud_rate(MivoHalSerialHandle* handle,
                                        MivoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms);
void mivo_hal_serial_set_hw_flow_control(MivoHalSerialHandle* handle,
                                         MivoHalSerialHwFlowControl mode);
/* Both callbacks are set together and share one context pointer. */
void mivo_hal_serial_set_callback(MivoHalSerialHandle* handle, MivoHalSerialTxCallback tx_callback,
                                  MivoHalSerialRxCallback rx_callback, void* context);
/** Polled: bytes sent before the time-out (MivoWaitForever: no limit). */
size_t mivo_hal_serial_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
bool mivo_hal_serial_tx_wait_complete(MivoHalSerialHandle* handle, uint32_t timeout_ms);
bool mivo_hal_serial_rx_available(MivoHalSerialHandle* handle);
uint8_t mivo_hal_serial_rx(MivoHalSerialHandle* handle);
void mivo_hal_serial_async_rx_start(MivoHalSerialHandle* handle, bool report_errors);
void mivo_hal_serial_async_rx_stop(MivoHalSerialHandle* handle);
void mivo_hal_serial_dma_tx(MivoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void mivo_hal_serial_dma_rx_start(MivoHalSerialHandle* handle, uint8_t* buffer, size_t size);
void mivo_hal_serial_dma_rx_stop(MivoHalSerialHandle* handle);
void mivo_hal_serial_clear(MivoHalSerialHandle* handle, MivoHalSerialDirection direction);

#ifdef __cplusplus
}
#endif
