/**
 * @file chips_led_chain.h
 * The front matrix's chain of three RGB LED driver chips on OCTOSPI1 (data
 * line 0 = serial data, data line 1 = latch enable) and its row-select
 * shift registers on SPI2. The chain shifts one data bit per clock; the
 * number of clocks during which latch enable stays high ends in a command
 * (1 data latch, 3 vsync, 4/6/8/10 write a configuration register after a
 * preactive 14, 12 enable and 13 disable the outputs). Each chip holds
 * 384 grey-scale slots (24 scan lines x 16 channels) per colour; a frame
 * is shown once all 384 slots have been latched since the last vsync or
 * the last complete frame.
 *
 * Board wiring: chip 0 (the far end of the chain) drives columns 48..71,
 * chip 1 columns 24..47, chip 2 columns 0..23; scan line n of a chip is
 * column n of its band; channels 0..7 drive rows 15 down to 8 and channels
 * 8..15 rows 0 to 7.
 *
 * The chips and the row drivers take their power from the matrix's
 * power-enable line: while it is low they ignore the wires and show
 * nothing, and they come back in their power-on state (no configuration,
 * outputs off, an empty picture). The matrix lights only while the last 24
 * row-select bytes walk the 24 scan lines, each byte powering one line and
 * the next byte the line after it.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHIPS_LED_CHAIN_WIDTH 72U
#define CHIPS_LED_CHAIN_HEIGHT 16U
#define CHIPS_LED_CHAIN_CHIPS 3U
#define CHIPS_LED_CHAIN_SLOTS 384U

typedef struct {
    bool outputs_enabled;
    /** Configuration registers 1..4 (index 0..3) by chip and colour
     *  (0 blue, 1 green, 2 red). */
    uint16_t config[4][CHIPS_LED_CHAIN_CHIPS][3];
    uint32_t config_writes;
    uint32_t config_rejected; /**< written without a preactive first */
    uint32_t latches;
    uint32_t vsyncs;
    uint32_t frames; /**< complete frames shown */
    uint32_t unknown_commands;
    uint32_t bits;      /**< clocks seen */
    uint8_t row_select; /**< last row-select byte */
    uint32_t row_bytes; /**< row-select bytes seen */
    bool scan_on;       /**< the last 24 row-select bytes walk the scan lines */
} ChipsLedChainState;

/** Attaches the chain to OCTOSPI1, the row select to the SPI2 model and
 *  both to the power-enable line at port index `power_port`, pin
 *  `power_pin`. */
void chips_led_chain_attach(unsigned power_port, unsigned power_pin);

/** Whether the power-enable line is high. */
bool chips_led_chain_powered(void);

void chips_led_chain_state(ChipsLedChainState* state);

/** The shown PWM values in frame order: 72 x 16 pixels from the top left,
 *  three words a pixel (blue, green, red). */
void chips_led_chain_picture(uint16_t* out);

/** The lit columns of a shown frame: first and last, -1 both when nothing
 *  is lit (or the outputs or the scan are off). */
typedef struct {
    int16_t first;
    int16_t last;
} ChipsLedChainExtent;

#define CHIPS_LED_CHAIN_TRACE_LENGTH 256U

/** The extents of the frames shown since the last clear, each change once
 *  (the latest CHIPS_LED_CHAIN_TRACE_LENGTH): an animation as it went by,
 *  whatever the pace of whoever looks. Returns how many were written. */
size_t chips_led_chain_trace(ChipsLedChainExtent* out, size_t max);
void chips_led_chain_trace_clear(void);

/** What a person sees: 8 bits a colour (PWM / 257), dark while the
 *  outputs or the scan are off, written as a binary PPM. */
bool chips_led_chain_save_ppm(const char* path);

/** Tests: power-on state of the chips (powered as the line is). */
void chips_led_chain_reset_state(void);

#ifdef __cplusplus
}
#endif
