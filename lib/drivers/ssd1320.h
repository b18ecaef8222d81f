/**
 * @file ssd1320.h
 * Solomon Systech SSD1320 controller of the back OLED (160 x 80 pixels, 4
 * bits a pixel) on the back-display SPI handle, transmit only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "mivo_hal_spi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_FRAME_SIZE 6400

/** The panel's set-up commands: a count byte n (0..15) then n + 1 command
 *  bytes sent as one transfer; 0xFE d waits d ms; 0xFF ends. */
extern const uint8_t display_init_table_ssd1320[66];

/** Pins, set-up table, cleared RAM, panel supply, display on. */
void ssd1320_init(void);
/** Runs a set-up table; a malformed table halts. */
void ssd1320_run_table(const uint8_t* table, size_t size);
void ssd1320_send_command(MivoHalSpiBusHandle* handle, const uint8_t* bytes, size_t count);
void ssd1320_clear(void);
void ssd1320_draw(const uint8_t* frame);
void ssd1320_sleep_mode(bool sleep);
void ssd1320_set_contrast(uint8_t contrast);

#ifdef __cplusplus
}
#endif
