/**
 * @file mivo_hal_spi.h
 * Exclusive, polled, transmit-only access to the SPI buses: a driver
 * acquires its handle (which applies the device's preset and selects it),
 * transmits and releases it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Delivered to a bus's callback. Lock and Unlock exist at this level and have no counterpart among
   the handle events. */
typedef enum {
    MivoHalSpiBusEventInit = 0,
    MivoHalSpiBusEventDeinit = 1,
    MivoHalSpiBusEventLock = 2,
    MivoHalSpiBusEventUnlock = 3,
    MivoHalSpiBusEventActivate = 4,
    MivoHalSpiBusEventDeactivate = 5,
} MivoHalSpiBusEvent;

/* Numbered independently of the bus events: Activate is 2 here but 4 for a bus, so the two enums
   can't stand in for each other. */
typedef enum {
    MivoHalSpiBusHandleEventInit = 0,
    MivoHalSpiBusHandleEventDeinit = 1,
    MivoHalSpiBusHandleEventActivate = 2,
    MivoHalSpiBusHandleEventDeactivate = 3,
} MivoHalSpiBusHandleEvent;

typedef enum {
    MivoHalSpiModeSlave = 0,
    MivoHalSpiModeMaster = 1,
} MivoHalSpiMode;

typedef enum {
    MivoHalSpiTransferDirFullDuplex = 0,
    MivoHalSpiTransferDirSimplexTx = 1,
    MivoHalSpiTransferDirSimplexRx = 2,
    MivoHalSpiTransferDirHalfDuplex = 3,
} MivoHalSpiTransferDir;

typedef enum {
    MivoHalSpiClockPolarityLow = 0,
    MivoHalSpiClockPolarityHigh = 1,
} MivoHalSpiClockPolarity;

typedef enum {
    MivoHalSpiClockPhase1Edge = 0,
    MivoHalSpiClockPhase2Edge = 1,
} MivoHalSpiClockPhase;

typedef enum {
    MivoHalSpiNssSoft = 0,
    MivoHalSpiNssHardInput = 1,
    MivoHalSpiNssHardOutput = 2,
} MivoHalSpiNssMode;

typedef enum {
    MivoHalSpiBitOrderMsbFirst = 0,
    MivoHalSpiBitOrderLsbFirst = 1,
} MivoHalSpiBitOrder;

/* A device's bus settings, kept as plain values rather than register codes: data_width counts bits
   and baud_prescaller is the divider itself. Being a uint8_t, the divider can be 128 at most as a
   power of two; 256 would be stored as 0. */
typedef struct {
    MivoHalSpiMode mode;
    MivoHalSpiTransferDir transfer_dir;
    uint8_t data_width; /**< bits */
    MivoHalSpiClockPolarity clk_polarity;
    MivoHalSpiClockPhase clk_phase;
    MivoHalSpiNssMode nss_mode;
    uint8_t baud_prescaller; /**< divider */
    MivoHalSpiBitOrder bit_order;
    bool crc_mode;
    uint32_t crc_poly;
} MivoHalSpiBusCfg;

/* Declared ahead of their bodies because the two structs point at each other and the callback
   types take pointers to both. */
typedef struct MivoHalSpiBus MivoHalSpiBus;
typedef struct MivoHalSpiBusHandle MivoHalSpiBusHandle;

typedef void (*MivoHalSpiBusEventCallback)(MivoHalSpiBus* bus, MivoHalSpiBusEvent event);
typedef void (*MivoHalSpiBusHandleEventCallback)(MivoHalSpiBusHandle* handle,
                                                 MivoHalSpiBusHandleEvent event);

/* Several handles can name the same bus, but current_handle has room for one, in keeping with
   exclusive access. */
struct MivoHalSpiBus {
    unsigned spi; /**< the peripheral (0 = SPI1) */
    MivoHalSpiBusEventCallback callback;
    MivoHalSpiBusHandle* current_handle;
};

/* Pins are held by pointer, so the GpioPin objects must live as long as the handle. */
struct MivoHalSpiBusHandle {
    MivoHalSpiBus* bus;
    MivoHalSpiBusHandleEventCallback callback;
    /* Transmission needs no input line, so code that walks the pins has to test this one first. */
    const GpioPin* miso; /**< may be NULL */
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

extern MivoHalSpiBus mivo_hal_spi_bus_1;
extern MivoHalSpiBusHandle mivo_hal_spi_bus_handle_back_display;
extern const MivoHalSpiBusCfg mivo_hal_spi_preset_back_display;

void mivo_hal_spi_config_init_early(void);
void mivo_hal_spi_config_init(void);

void mivo_hal_spi_bus_init(MivoHalSpiBus* bus);
void mivo_hal_spi_bus_handle_init(MivoHalSpiBusHandle* handle);

/* Pair each acquire with a release of the same handle, after its last transmission; until then the
   bus is not available to other handles. */
void mivo_hal_spi_acquire(MivoHalSpiBusHandle* handle);
void mivo_hal_spi_release(MivoHalSpiBusHandle* handle);

/** Polled transmission of all bytes; returns when they have left. The
 *  time-out is not used. */
bool mivo_hal_spi_bus_tx(MivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size,
                         uint32_t timeout);

#ifdef __cplusplus
}
#endif
