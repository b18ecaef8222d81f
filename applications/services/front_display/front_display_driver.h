/**
 * @file front_display_driver.h
 * The front matrix's LED driver chain and row scan: frames encoded into
 * the chips' serial protocol, sent through OCTOSPI1 with DMA at a scan
 * boundary, chip configuration, and the timer-driven row scan. One driver
 * and one scan, both static; the front display service is the only user.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH 72U
#define FRONT_DISPLAY_HEIGHT 16U
/** One frame: blue, green, red a pixel, row-major from the top left. */
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT * 3U)
/** Latches a frame takes: 3 pixels (one per chip) each. */
#define FRONT_DISPLAY_TRANSFERS 384U
#define FRONT_DISPLAY_PIXEL_SLOTS (FRONT_DISPLAY_TRANSFERS * 3U)
/** 384 transfers x 3 pixels x 3 colours x 4 bytes. */
#define FRONT_DISPLAY_SPI_BUF_SIZE (FRONT_DISPLAY_PIXEL_SLOTS * 3U * 4U)
#define FRONT_DISPLAY_SCAN_LINES 24U
#define FRONT_DISPLAY_GAMMA 0.35f
/** Start-up transfers before the scan output goes on. */
#define FRONT_DISPLAY_REFRESH_SYNC 10U
/** Vsync commands sent after an initialisation. */
#define FRONT_DISPLAY_VSYNC_SYNC 10U

/** Number of data-clock cycles with latch enable high ending a word. */
typedef enum {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

/** Called from the DMA interrupt when a frame transfer has completed. */
typedef void (*FrontDisplayDriverCallback)(void* context);

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_SPI_BUF_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_PIXEL_SLOTS];
    uint32_t dma_channel;
    volatile uint32_t refresh_count;
    volatile uint32_t vsync_count;
    FrontDisplayDriverCallback load_done_callback;
    void* callback_context;
    volatile bool in_flight; /**< a transfer is armed or running */
} FrontDisplayDriver;

typedef struct {
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
} FrontDisplayScan;

/* Encoding, usable on its own. */

/** The 4 wire bytes of a 16-bit word (most significant bit first on the
 *  data line, latch enable low). */
void led_driver_encode_16(uint16_t word, uint8_t* out);
/** The same with latch enable high during the last `command` clocks. */
void led_driver_encode_cmd_16(uint16_t word, LedDriverCommand command, uint8_t* out);
void front_display_index_lut_generate(uint16_t* lut);
/** Brightness above 100 counts as 100. */
void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma);
/** A frame into FRONT_DISPLAY_SPI_BUF_SIZE wire bytes. */
void front_display_driver_encode(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut,
                                 const uint16_t* index_lut);
/** The 40 wire bytes of a register write: Preactive, then three times the
 *  group third, second, first, `command` at the end of the last word. */
void led_driver_encode_reg(uint8_t* out, LedDriverCommand command, uint16_t first, uint16_t second,
                           uint16_t third);

/* The driver. */

void front_display_driver_init(uint8_t brightness);
void front_display_driver_set_update_callback(FrontDisplayDriverCallback callback, void* context);
/** Sends all-zero frames until the scan output is on (the chips are in
 *  step); false when the transfers stopped coming back. */
bool front_display_driver_start(void);
/** Encodes the frame and arms its transfer for the next scan boundary.
 *  Only after the previous transfer has completed. */
void front_display_driver_send_frame(const uint8_t* frame);
void front_display_driver_set_brightness(uint8_t brightness);
void front_display_driver_deinit(void);
/** One configuration register write, waiting for its end. */
void led_driver_write_reg(LedDriverCommand command, uint16_t first, uint16_t second,
                          uint16_t third);
void front_display_driver_send_init(void);

/** From the scan's line interrupt at the first frame-start point after a
 *  scan: the armed transfer begins. */
void front_display_driver_scan_boundary(void);

/** Whether a transfer is armed or running. */
bool front_display_driver_is_busy(void);

/** Tests: the driver object. */
const FrontDisplayDriver* front_display_driver_get(void);

/* The row scan. */

void front_display_scan_init(void);
void front_display_scan_start(void);
void front_display_scan_output_enable(bool on);
void front_display_scan_data_sync_enable(void);
void front_display_scan_deinit(void);
/** Whether the line timer counts (set up, started and clocked). */
bool front_display_scan_is_running(void);
/** Tests: the scan object. */
const FrontDisplayScan* front_display_scan_get(void);

#ifdef __cplusplus
}
#endif
