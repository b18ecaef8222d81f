/**
 * @file mivo_hal_i2c.h
 * Exclusive, polled access to the I2C buses: a driver acquires its handle,
 * runs transactions and releases it. Addresses are in the form the
 * peripheral sends (7-bit address shifted left by one); time-outs are in
 * milliseconds and bound the whole call.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalI2cBusEventInit = 0,
    MivoHalI2cBusEventDeinit = 1,
    MivoHalI2cBusEventLock = 2,
    MivoHalI2cBusEventUnlock = 3,
    MivoHalI2cBusEventActivate = 4,
    MivoHalI2cBusEventDeactivate = 5,
} MivoHalI2cBusEvent;

typedef enum {
    MivoHalI2cBusHandleEventActivate = 0,
    MivoHalI2cBusHandleEventDeactivate = 1,
} MivoHalI2cBusHandleEvent;

typedef enum {
    MivoHalI2cBeginStart = 0,   /**< wait until the bus is free, then start */
    MivoHalI2cBeginRestart = 1, /**< repeated start without waiting */
    MivoHalI2cBeginResume = 2,  /**< no start: continue a paused transfer */
} MivoHalI2cBegin;

typedef enum {
    MivoHalI2cEndStop = 0,         /**< stop after the last byte */
    MivoHalI2cEndAwaitRestart = 1, /**< no stop, a repeated start follows */
    MivoHalI2cEndPause = 2,        /**< no stop, continued with Resume */
} MivoHalI2cEnd;

typedef struct MivoHalI2cBus MivoHalI2cBus;
typedef struct MivoHalI2cBusHandle MivoHalI2cBusHandle;

typedef void (*MivoHalI2cBusEventCallback)(MivoHalI2cBus* bus, MivoHalI2cBusEvent event);
typedef void (*MivoHalI2cBusHandleEventCallback)(MivoHalI2cBusHandle* handle,
                                                 MivoHalI2cBusHandleEvent event);

struct MivoHalI2cBus {
    unsigned i2c; /**< the peripheral (0 = I2C1) */
    MivoHalI2cBusHandle* current_handle;
    MivoHalI2cBusEventCallback callback;
};

struct MivoHalI2cBusHandle {
    MivoHalI2cBus* bus;
    MivoHalI2cBusHandleEventCallback callback;
};

/** I2C1: the charger and the light sensor. */
extern MivoHalI2cBus mivo_hal_i2c_bus_1;
extern MivoHalI2cBusHandle mivo_hal_i2c_handle_1;

void mivo_hal_i2c_init_early(void);
void mivo_hal_i2c_deinit_early(void);
void mivo_hal_i2c_init(void);

void mivo_hal_i2c_acquire(MivoHalI2cBusHandle* handle);
void mivo_hal_i2c_release(MivoHalI2cBusHandle* handle);

bool mivo_hal_i2c_tx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit,
                         const uint8_t* data, size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end,
                         uint32_t timeout);
bool mivo_hal_i2c_rx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data,
                         size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout);

/** Start ... stop write; time-out must not be 0. */
bool mivo_hal_i2c_tx(MivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size,
                     uint32_t timeout);
/** A whole write transaction, then a whole read transaction. */
bool mivo_hal_i2c_trx(MivoHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data,
                      size_t tx_size, uint8_t* rx_data, size_t rx_size, uint32_t timeout);

bool mivo_hal_i2c_read_reg_8(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                             uint8_t* data, uint32_t timeout);
bool mivo_hal_i2c_read_mem(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t start_reg,
                           uint8_t* data, size_t length, uint32_t timeout);
bool mivo_hal_i2c_write_reg_8(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                              uint8_t data, uint32_t timeout);
/** Register, value high byte, value low byte. */
bool mivo_hal_i2c_write_reg_16(MivoHalI2cBusHandle* handle, uint8_t address, uint8_t reg,
                               uint16_t data, uint32_t timeout);

#ifdef __cplusplus
}
#endif
