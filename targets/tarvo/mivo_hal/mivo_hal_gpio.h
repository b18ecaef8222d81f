/**
 * @file mivo_hal_gpio.h
 * Pins: configuration, external interrupt lines with one callback per line,
 * the board pins by role, and the front display's shared power line.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "mcu_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A GPIO port (A..J). */
typedef McuGpioPort GpioPort;

/* A port and a one-bit mask within it: pin 5 is stored as 0x0020, not as 5, and
   mivo_hal_gpio_get_pin_num turns the mask back into 5. */
typedef struct {
    GpioPort* port;
    uint16_t pin; /**< one bit set: the pin number */
} GpioPin;

/* Values 3 and 4 hand the pin to a peripheral and need a function number as well, so they go
   through mivo_hal_gpio_init_ex; mivo_hal_gpio_init has no parameter for that number. */
typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

/* Internal resistor of the pin. The I2C1 pins use GpioPullNo with open-drain outputs, so the high
   level on those lines has to come from outside the chip. */
typedef enum {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

/* The value is the function number itself, and the named entries are aliases of it: the USART1,
   USART2 and USART6 names all equal 7. Two aliases of one number therefore cannot both be case
   labels in a switch. */
typedef enum {
    GpioAltFn0 = 0,
    GpioAltFn1 = 1,
    GpioAltFn2 = 2,
    GpioAltFn3 = 3,
    GpioAltFn4 = 4,
    GpioAltFn4I2C1 = 4,
    GpioAltFn5 = 5,
    GpioAltFn5SPI1 = 5,
    GpioAltFn6 = 6,
    GpioAltFn7 = 7,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART6 = 7,
    GpioAltFn8 = 8,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn9 = 9,
    GpioAltFn10 = 10,
    GpioAltFn10OTG_HS = 10,
    GpioAltFn11 = 11,
    GpioAltFn12 = 12,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13 = 13,
    GpioAltFn13SAI1 = 13,
    GpioAltFn14 = 14,
    GpioAltFn15 = 15,
    /* One past the highest function number, 15, so it cannot be mistaken for a real function. */
    GpioAltFnUnused = 16,
} GpioAltFn;

/** Called in interrupt context with its context. */
typedef void (*GpioExtiCallback)(void* context);

/* The context is kept beside its callback because it is the only argument the callback gets. */
typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

/* Port letters follow the array index from 0, so GPIOC is element 2 and GPIOJ element 9.
   Reordering the array would silently move every pin defined through these names. */
#define GPIOA (mcu_gpio_ports[0])
#define GPIOB (mcu_gpio_ports[1])
#define GPIOC (mcu_gpio_ports[2])
#define GPIOD (mcu_gpio_ports[3])
#define GPIOE (mcu_gpio_ports[4])
#define GPIOF (mcu_gpio_ports[5])
#define GPIOG (mcu_gpio_ports[6])
#define GPIOH (mcu_gpio_ports[7])
#define GPIOI (mcu_gpio_ports[8])
#define GPIOJ (mcu_gpio_ports[9])

/* Board pins */
extern const GpioPin gpio_917_irq;
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_917_swo;
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_audio_en;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_scan_latch;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_power_en;
/* Both I2C pins are reconfigured on every acquire and release of the I2C1 handle: open-drain
   alternate function 4 while it is held, analog otherwise. A mode set elsewhere does not last. */
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_i2c_sda;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_fr;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_usb_dp;
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_cmd;
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_bq25798_irq;

/** GPIO port clocks on; EXTI lines 0..15 enabled at hardware priority 10. */
void mivo_hal_resources_init_early(void);
void mivo_hal_resources_deinit_early(void);

/* Takes the alternate function explicitly, so pins driven by a peripheral are set up here, as the
   I2C1 driver does with GpioAltFn4I2C1. */
void mivo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
/** Halts for the alternate-function modes. */
void mivo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* Enough for modes where pull and speed do not matter, such as the analog state in which the I2C
   driver parks its pins. */
void mivo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

/** Number of the lowest set bit of the mask (16 for none). */
uint8_t mivo_hal_gpio_get_pin_num(const GpioPin* gpio);

void mivo_hal_gpio_write(const GpioPin* gpio, bool state);
bool mivo_hal_gpio_read(const GpioPin* gpio);

/** One callback per interrupt line, whatever the port; halts when taken. */
void mivo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void mivo_hal_gpio_enable_int_callback(const GpioPin* gpio);
void mivo_hal_gpio_disable_int_callback(const GpioPin* gpio);
void mivo_hal_gpio_remove_int_callback(const GpioPin* gpio);

/* The display power calls take no pin, since they all act on one fixed line. */
void mivo_hal_display_power_pin_init(void);
bool mivo_hal_display_power_pin_read(void);
void mivo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void mivo_hal_display_power_pin_interrupt_enable(void);
void mivo_hal_display_power_pin_interrupt_disable(void);
void mivo_hal_display_power_enable(void);
void mivo_hal_display_power_disable(void);

/** The vector of EXTI line `line` (0..15). */
void mivo_hal_gpio_exti_irq(uint8_t line);

#ifdef __cplusplus
}
#endif
