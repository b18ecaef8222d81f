/**
 * @file mcu_i2c.h
 * The I2C peripherals as the HAL programs them (chunk set-up with start,
 * reload and end modes, data register, status flags) and the bus behind
 * them: devices attached by address answer the transfers. Every start,
 * chunk, byte, not-acknowledge and stop is recorded so that tests can check
 * the shape of transactions.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_I2C_BUSES 4

/* Status flags */
#define MCU_I2C_TXIS (1U << 1)
#define MCU_I2C_RXNE (1U << 2)
#define MCU_I2C_NACKF (1U << 4)
#define MCU_I2C_STOPF (1U << 5)
#define MCU_I2C_TC (1U << 6)
#define MCU_I2C_TCR (1U << 7)
#define MCU_I2C_BUSY (1U << 15)

typedef struct {
    bool enabled;    /**< PE */
    uint32_t timing; /**< TIMINGR */
    bool analog_filter;
    uint8_t digital_filter;
    uint16_t own_address;
    bool ack;
    bool own_address2;
    bool general_call;
    bool no_stretch;
    bool autoend_default; /**< automatic end mode set at initialisation */
} McuI2cConfig;

/** Configuration of a peripheral; the HAL writes it. */
McuI2cConfig* mcu_i2c(unsigned bus);

typedef enum {
    McuI2cEndSoftware = 0, /**< TC after the last byte, no stop */
    McuI2cEndAuto = 1,     /**< stop after the last byte */
    McuI2cEndReload = 2,   /**< TCR after the last byte, more follows */
} McuI2cEnd;

/** Programs the next chunk (CR2). With `start` a start (or repeated start)
 *  condition addresses the device; without, the chunk continues the current
 *  transfer after a reload. */
void mcu_i2c_program(unsigned bus, uint16_t address, bool ten_bit, bool read, uint8_t nbytes,
                     McuI2cEnd end, bool start);
uint32_t mcu_i2c_status(unsigned bus);
/** Write 1 to clear: STOPF and NACKF. */
void mcu_i2c_clear(unsigned bus, uint32_t flags);
void mcu_i2c_write_data(unsigned bus, uint8_t byte);
uint8_t mcu_i2c_read_data(unsigned bus);

/* Devices on the bus -------------------------------------------------------- */

typedef struct {
    /** Addressed by a start; returns the acknowledge. */
    bool (*start)(void* context, bool read);
    /** A byte written by the controller; returns the acknowledge. */
    bool (*write)(void* context, uint8_t byte);
    /** The next byte the device sends. */
    uint8_t (*read)(void* context);
    /** Stop condition on the bus. */
    void (*stop)(void* context);
} McuI2cDeviceOps;

/** Attaches a device at its address in the form the peripheral sends (a
 *  7-bit address shifted left by one). One device per address. */
void mcu_i2c_attach(unsigned bus, uint16_t address, const McuI2cDeviceOps* ops, void* context);
void mcu_i2c_detach(unsigned bus, uint16_t address);

/** Fault: a device holds SDA low, so the bus stays busy and no start gets
 *  through. */
void mcu_i2c_set_stuck(unsigned bus, bool stuck);

/* Recording ---------------------------------------------------------------- */

typedef enum {
    McuI2cEventStart = 0, /**< value: address, bit 0 set for a read */
    McuI2cEventChunk = 1, /**< value: byte count; end: its end mode */
    McuI2cEventByte = 2,  /**< value: the byte (either direction) */
    McuI2cEventNack = 3,
    McuI2cEventStop = 4,
} McuI2cEventType;

typedef struct {
    McuI2cEventType type;
    uint16_t value;
    McuI2cEnd end;
} McuI2cEvent;

/** Copies up to `max` recorded events; returns how many were recorded. */
size_t mcu_i2c_trace(unsigned bus, McuI2cEvent* events, size_t max);
void mcu_i2c_trace_clear(unsigned bus);

/** Tests: peripheral state, faults and trace back to reset; devices stay. */
void mcu_i2c_reset_state(void);

#ifdef __cplusplus
}
#endif
