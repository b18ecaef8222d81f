/**
 * @file chips_ssd1320.h
 * Model of the SSD1320 OLED controller on SPI (transmit only): command
 * decoding while the data/command pin is low, frame memory (160 x 160
 * pixels, 4 bits each, two pixels a byte) written through the address
 * window while it is high, and the picture the 160 x 80 panel shows after
 * the offset, start line, multiplex, remap, scan direction, display mode,
 * sleep and panel supply. The model drives the frame (tearing) pin.
 *
 * Glass wiring of the board: panel row p is COM line 40 + p and panel
 * column x is segment 159 - x, so the firmware's set-up (offset 120,
 * segment remap, normal scan) shows RAM rows 0..79 upright.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIPS_SSD1320_PANEL_WIDTH 160
#define CHIPS_SSD1320_PANEL_HEIGHT 80

typedef struct {
    unsigned port; /**< port index 0..9 */
    unsigned pin;
} ChipsPin;

/** Attaches the controller to an SPI bus with its select, data/command,
 *  frame and panel-supply pins. */
void chips_ssd1320_attach(unsigned spi_bus, ChipsPin cs, ChipsPin dc, ChipsPin fr, ChipsPin vcc);
/** Controller and memory to their reset state. */
void chips_ssd1320_reset_state(void);

typedef struct {
    bool display_on;    /**< 0xAF */
    bool vcc_on;        /**< the panel supply switch */
    bool inverted;      /**< 0xA7 */
    bool all_on;        /**< 0xA5 */
    bool segment_remap; /**< 0xA1 */
    bool com_reverse;   /**< 0xC8 */
    uint8_t contrast;
    uint8_t multiplex; /**< rows scanned (ratio + 1) */
    uint8_t offset;
    uint8_t start_line;
    uint8_t addressing_mode;
    uint32_t commands; /**< command bytes decoded */
    uint32_t unknown_commands;
    uint32_t data_bytes;
    uint32_t command_transfers; /**< selections with at least one command byte */
    uint32_t data_transfers; /**< runs of data bytes (between changes of select or data/command) */
} ChipsSsd1320State;

void chips_ssd1320_state(ChipsSsd1320State* state);

/** Grey level (0..15) of every panel pixel, row-major from the top left;
 *  all 0 while the panel is dark. The frame memory is read as the last
 *  finished transfer (select to deselect) left it, never half sent. */
void chips_ssd1320_picture(uint8_t picture[CHIPS_SSD1320_PANEL_WIDTH * CHIPS_SSD1320_PANEL_HEIGHT]);
/** One byte of frame memory (80 byte columns x 160 rows). */
uint8_t chips_ssd1320_ram(unsigned column, unsigned row);

/** Writes the picture as a grey PGM file (levels scaled to 0..255). */
bool chips_ssd1320_save_pgm(const char* path);

/** The frame pin: one rising and falling edge. */
void chips_ssd1320_frame_signal(void);
/** Frame signals at this rate while the display is on (0: only on request). */
void chips_ssd1320_set_frame_rate(unsigned hz);

#ifdef __cplusplus
}
#endif
