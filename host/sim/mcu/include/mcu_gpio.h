/**
 * @file mcu_gpio.h
 * GPIO ports A..J and the external-interrupt controller (EXTI).
 *
 * Each pin is a net: the chip's output (push-pull or open-drain), its pull,
 * and what the outside world does to it (a peer model or a test can hold
 * it low or high). A net that nobody drives follows its pull; a low driver
 * always wins (open-drain lines are wired-AND). A change of the net level
 * is an edge for EXTI line `pin` when that line is routed to the port.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_GPIO_PORTS 10 /**< A..J */

/** One GPIO port. The HAL names ports by pointers to these. */
typedef struct McuGpioPort McuGpioPort;

extern McuGpioPort* const mcu_gpio_ports[MCU_GPIO_PORTS];

/** Index 0..9 of a port, or -1 for anything that is not a port. */
int mcu_gpio_port_index(const McuGpioPort* port);

typedef enum {
    McuGpioModeInput = 0,
    McuGpioModeOutput = 1,
    McuGpioModeAltFn = 2,
    McuGpioModeAnalog = 3,
} McuGpioMode;

typedef enum {
    McuGpioPullNone = 0,
    McuGpioPullUp = 1,
    McuGpioPullDown = 2,
} McuGpioPull;

typedef struct {
    McuGpioMode mode;
    bool open_drain;
    McuGpioPull pull;
    uint8_t speed;
    uint8_t alt_fn;
    bool output; /**< output data bit */
} McuGpioPinConfig;

/** Reset state of a pin: analog, push-pull, no pull, output bit 0. */
McuGpioPinConfig mcu_gpio_get_config(unsigned port, unsigned pin);
void mcu_gpio_set_mode(unsigned port, unsigned pin, McuGpioMode mode);
void mcu_gpio_set_open_drain(unsigned port, unsigned pin, bool open_drain);
void mcu_gpio_set_pull(unsigned port, unsigned pin, McuGpioPull pull);
void mcu_gpio_set_speed(unsigned port, unsigned pin, uint8_t speed);
void mcu_gpio_set_alt_fn(unsigned port, unsigned pin, uint8_t alt_fn);
/** Output data bit. */
void mcu_gpio_write(unsigned port, unsigned pin, bool level);

/** Input data: the level of the net (an analog pin reads 0). */
bool mcu_gpio_read(unsigned port, unsigned pin);

/** The level of the net outside the chip, whatever the pin's mode. */
bool mcu_gpio_net_level(unsigned port, unsigned pin);

/* The outside world ---------------------------------------------------------- */

typedef enum {
    McuGpioDriveNone = 0, /**< released */
    McuGpioDriveLow = 1,
    McuGpioDriveHigh = 2,
} McuGpioDrive;

/** What the board outside the chip does to a pin (a peer or a test). */
void mcu_gpio_drive_external(unsigned port, unsigned pin, McuGpioDrive drive);

/** Whether the chip drives the pin and how (output modes only). */
McuGpioDrive mcu_gpio_get_chip_drive(unsigned port, unsigned pin);

/** Called after every change of a net level or of the chip's drive on it,
 *  from the thread that caused the change. */
typedef void (*McuGpioObserver)(unsigned port, unsigned pin, bool level, void* context);

/** Adds an observer of every pin; returns its id. */
int mcu_gpio_add_observer(McuGpioObserver observer, void* context);
void mcu_gpio_remove_observer(int id);

/* EXTI -------------------------------------------------------------------------- */

typedef struct {
    uint8_t route[16]; /**< port index per line */
    uint32_t rising_trigger;
    uint32_t falling_trigger;
    uint32_t interrupt_mask; /**< 1 = unmasked */
    uint32_t event_mask;
    uint32_t rising_pending;
    uint32_t falling_pending;
} McuExti;

/** The EXTI registers. Changes must be made in a critical section. */
McuExti* mcu_exti(void);

/** Clears pending bits (write 1 to clear). */
void mcu_exti_clear_rising(uint32_t mask);
void mcu_exti_clear_falling(uint32_t mask);

/** Tests: every pin to its reset state, every external drive released. */
void mcu_gpio_reset_state(void);

#ifdef __cplusplus
}
#endif
