/**
 * @file front_display_driver.cpp
 * Frame encoding for the LED driver chain, chip configuration and the
 * OCTOSPI transfer chained to the scan boundary.
 */
#include "front_display_driver.h"

#include <cmath>
#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "mivo_hal_octospi.h"

// Turns a 72 x 16 frame into the LED chips' wire bytes and moves them out by DMA, with one static
// object holding the buffer, the tables and the counters. Sending a frame only loads the DMA and
// asks the scan for its next boundary; the line interrupt then calls
// front_display_driver_scan_boundary, which starts the transfer, and on_dma_complete clears
// in_flight. That flag keeps spi_buf from being rewritten while a frame is on its way. The order
// of calls is init, update callback, scan start, driver start, then one frame per completed
// transfer.
#define TAG "FrontDisplayDrv"

namespace {

// Spreads a nibble over the even bits of a byte and leaves the odd bits free for latch enable: 0xA
// (1010) becomes 0x44 (01000100).
constexpr uint8_t interleave_lut[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                        0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};
constexpr uint8_t vsync_byte = 0xA8; // latch enable high for three clocks
constexpr uint32_t reg_write_bytes = 40;
constexpr uint32_t start_interval_ms = 5;
// A transfer needs one scan (432 us on the device): it is waited for as long
// as the line timer counts, however late the scan's interrupts come. A timer
// that stands this long means no scan. The register writes need no scan.
constexpr uint32_t transfer_wait_ms = 1000;

FrontDisplayDriver driver;

// Shared with the interrupts.
bool in_flight() {
    return __atomic_load_n(&driver.in_flight, __ATOMIC_ACQUIRE);
}

void set_in_flight(bool value) {
    __atomic_store_n(&driver.in_flight, value, __ATOMIC_RELEASE);
}

uint32_t refresh_count() {
    return __atomic_load_n(&driver.refresh_count, __ATOMIC_ACQUIRE);
}

// Completions at counts 0 to 9 only add one, the eleventh switches the scan output on, and the
// update callback runs from the twelfth on. in_flight is cleared before the callback, so the
// thread it wakes may arm the next frame at once.
void on_dma_complete(void*) {
    mivo_hal_octospi_dma_acknowledge();
    const uint32_t count = refresh_count();
    if(count < FRONT_DISPLAY_REFRESH_SYNC) {
        __atomic_store_n(&driver.refresh_count, count + 1, __ATOMIC_RELEASE);
    } else if(count == FRONT_DISPLAY_REFRESH_SYNC) {
        front_display_scan_output_enable(true);
        __atomic_store_n(&driver.refresh_count, count + 1, __ATOMIC_RELEASE);
    }
    set_in_flight(false);
    if(count > FRONT_DISPLAY_REFRESH_SYNC && driver.load_done_callback != nullptr)
        driver.load_done_callback(driver.callback_context);
}

void send_buffer() {
    mivo_check(!in_flight());
    // Set before the scan is asked for a boundary; a completion arriving first would be
    // overwritten and leave the flag stuck at true.
    set_in_flight(true);
    mivo_hal_octospi_dma_load(driver.spi_buf, FRONT_DISPLAY_SPI_BUF_SIZE, true);
    front_display_scan_data_sync_enable();
}

// Counts consecutive polls that find the line timer stopped; a single poll that finds it running
// starts the count over. After a false return the transfer is still marked in flight.
bool wait_idle() {
    uint32_t standing = 0;
    while(in_flight()) {
        if(front_display_scan_is_running())
            standing = 0;
        else if(++standing >= transfer_wait_ms)
            return false;
        mivo_delay_ms(1);
    }
    return true;
}

} // namespace

extern "C" {

void led_driver_encode_16(uint16_t word, uint8_t* out) {
    // The top nibble goes out first: 0x1730 gives 0x01, 0x15, 0x05, 0x00.
    for(unsigned j = 0; j < 4; j++)
        out[j] = interleave_lut[(word >> (4 * (3 - j))) & 0xFU];
}

void led_driver_encode_cmd_16(uint16_t word, LedDriverCommand command, uint8_t* out) {
    mivo_check(command <= 16);
    led_driver_encode_16(word, out);
    // Latch enable is line 1: the odd bits, counted from the end.
    for(unsigned k = 0; k < static_cast<unsigned>(command); k++) {
        // Command 4 sets bits 1, 3, 5 and 7 of the last byte (0xAA), command 12 the odd bits of
        // the last three bytes. A word has 16 clocks, hence the limit checked above.
        const unsigned bit = 2 * k + 1;
        out[3 - bit / 8] = static_cast<uint8_t>(out[3 - bit / 8] | (1U << (bit % 8)));
    }
}

void front_display_index_lut_generate(uint16_t* lut) {
    for(unsigned s = 0; s < FRONT_DISPLAY_PIXEL_SLOTS; s++) {
        // q is the transfer and r the pixel within it. Each r covers 24 columns, r = 0 the
        // rightmost; down the transfers of a column y runs from 15 to 8, then from 0 to 7. Slot 0
        // gives x 48, y 15, index 1128; slot 24 gives x 48, y 0, index 48.
        const unsigned q = s / 3;
        const unsigned r = s % 3;
        const unsigned x = q / 16 + (2 - r) * 24;
        const unsigned y = (q & 8U) ? (q & 15U) - 8 : 15 - (q & 15U);
        lut[s] = static_cast<uint16_t>(y * FRONT_DISPLAY_WIDTH + x);
    }
}

void front_display_gamma_lut_generate(uint16_t* lut, uint8_t brightness, float gamma) {
    const uint32_t b = brightness > 100 ? 100U : brightness;
    // Brightness 50 gives a scale of 32767, which is what input 255 maps to; input 0 stays 0 at
    // any brightness.
    const float scale = static_cast<float>(b * 65535U / 100U);
    const float exponent = 1.0f / gamma;
    for(unsigned i = 0; i < 256; i++) {
        const float value = scale * std::pow(static_cast<float>(i) / 255.0f, exponent);
        lut[i] = static_cast<uint16_t>(value);
    }
}

void front_display_driver_encode(uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut,
                                 const uint16_t* index_lut) {
    uint8_t* at = out;
    for(unsigned t = 0; t < FRONT_DISPLAY_TRANSFERS; t++) {
        for(unsigned p = 0; p < 3; p++) {
            const uint8_t* pixel = frame + index_lut[3 * t + p] * 3U;
            for(unsigned c = 0; c < 3; c++) {
                const uint16_t word = gamma_lut[pixel[c]];
                // Only the last of a transfer's nine words carries the latch, after all three
                // pixels have been shifted out.
                if(p == 2 && c == 2)
                    led_driver_encode_cmd_16(word, LedDriverCmdDataLatch, at);
                else
                    led_driver_encode_16(word, at);
                at += 4;
            }
        }
    }
}

void led_driver_encode_reg(uint8_t* out, LedDriverCommand command, uint16_t first, uint16_t second,
                           uint16_t third) {
    led_driver_encode_cmd_16(0, LedDriverCmdPreactive, out);
    const uint16_t group[3] = {third, second, first};
    for(unsigned i = 0; i < 9; i++) {
        uint8_t* at = out + 4 * (i + 1);
        if(i == 8)
            led_driver_encode_cmd_16(group[i % 3], command, at);
        else
            led_driver_encode_16(group[i % 3], at);
    }
}

// Reuses the first 40 bytes of spi_buf, so no frame may be armed or running. The DMA is started
// right here instead of at a scan boundary, and its end is polled.
void led_driver_write_reg(LedDriverCommand command, uint16_t first, uint16_t second,
                          uint16_t third) {
    led_driver_encode_reg(driver.spi_buf, command, first, second, third);
    mivo_hal_octospi_dma_load(driver.spi_buf, reg_write_bytes, false);
    mivo_hal_octospi_dma_start();
    uint32_t waited = 0;
    while(!mivo_hal_octospi_dma_is_complete()) {
        // The write takes microseconds; a DMA that never ends is a fault.
        mivo_check(waited++ < transfer_wait_ms);
        mivo_delay_ms(1);
    }
    mivo_hal_octospi_dma_acknowledge();
}

void front_display_driver_send_init(void) {
    led_driver_write_reg(LedDriverCmdWriteCfg1, 0x1730, 0x1730, 0x1730);
    led_driver_write_reg(LedDriverCmdWriteCfg2, 0x7FFF, 0x73FF, 0x5FFF);
    led_driver_write_reg(LedDriverCmdWriteCfg3, 0x41F7, 0x41F7, 0x41F7);
    led_driver_write_reg(LedDriverCmdWriteCfg4, 0x4001, 0x4001, 0x4001);
    led_driver_write_reg(LedDriverCmdEnOp, 0, 0, 0);
}

void front_display_driver_init(uint8_t brightness) {
    // Also zeroes the refresh and vsync counters, so each start goes through the whole
    // synchronisation again, and drops the update callback, which therefore has to be set after
    // this call.
    std::memset(&driver, 0, sizeof(driver));
    front_display_index_lut_generate(driver.index_lut);
    front_display_gamma_lut_generate(driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
    driver.dma_channel = mivo_hal_octospi_init(on_dma_complete, nullptr);
    front_display_driver_send_init();
}

void front_display_driver_set_update_callback(FrontDisplayDriverCallback callback, void* context) {
    driver.callback_context = context;
    driver.load_done_callback = callback;
}

bool front_display_driver_start(void) {
    std::memset(driver.spi_buf, 0, sizeof(driver.spi_buf));
    static const uint8_t blank[FRONT_DISPLAY_FRAME_SIZE] = {};
    // Gamma entry 0 is 0, so only latch bits are set. The buffer is encoded once and sent
    // unchanged for all eleven start-up transfers.
    front_display_driver_encode(driver.spi_buf, blank, driver.gamma_lut, driver.index_lut);
    // The completion after the sync count switches the scan output on.
    while(refresh_count() <= FRONT_DISPLAY_REFRESH_SYNC) {
        send_buffer();
        mivo_delay_ms(start_interval_ms);
        if(!wait_idle()) {
            MIVO_LOG_E(TAG, "Start-up frame not sent: no scan");
            return false;
        }
    }
    return true;
}

void front_display_driver_send_frame(const uint8_t* frame) {
    mivo_check(frame != nullptr);
    // spi_buf is read by the DMA until the transfer ends.
    mivo_check(!in_flight());
    front_display_driver_encode(driver.spi_buf, frame, driver.gamma_lut, driver.index_lut);
    send_buffer();
}

// Only rebuilds the table, so bytes already encoded keep their brightness until the next frame is
// encoded. The DMA reads spi_buf and not this table, so a running transfer is not disturbed.
void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
}

void front_display_driver_scan_boundary(void) {
    // The first ten boundaries after an init send the vsync byte ahead of the frame data. Start-up
    // makes eleven transfers, so these are used up before the first real frame.
    if(driver.vsync_count < FRONT_DISPLAY_VSYNC_SYNC) {
        mivo_hal_octospi_write_byte(vsync_byte);
        driver.vsync_count = driver.vsync_count + 1;
    }
    mivo_hal_octospi_dma_start();
}

void front_display_driver_deinit(void) {
    mivo_hal_octospi_deinit();
    set_in_flight(false);
}

bool front_display_driver_is_busy(void) {
    return in_flight();
}

const FrontDisplayDriver* front_display_driver_get(void) {
    return &driver;
}

} // extern "C"
