/**
 * @file front_display_scan.cpp
 * The row scan: one row-select byte a line from scan_order_table, and the
 * two interrupts that start a frame transfer right after a whole scan.
 */
#include "front_display_driver.h"

#include <cstring>

#include "mivo_hal_led_scan.h"

namespace {

// Lines 1..23, then 0: bits 0, 1, 6 pick the bank, bits 4, 3, 2 the line
// within it (bit 4 least significant).
constexpr uint8_t order_on[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01};
constexpr uint8_t order_off = 0x20;

FrontDisplayScan scan;

// The scan DMA ended its block: the next frame-start point is the boundary.
void on_scan_end(void*) {
    mivo_hal_led_scan_block_irq_enable(false);
    mivo_hal_led_scan_line_irq_enable(true);
}

void on_line(void*) {
    mivo_hal_led_scan_line_irq_enable(false);
    front_display_driver_scan_boundary();
}

} // namespace

extern "C" {

void front_display_scan_init(void) {
    std::memset(&scan, 0, sizeof(scan));
    front_display_scan_output_enable(false);
    scan.dma_channel = mivo_hal_led_scan_init(scan.scan_order_table, sizeof(scan.scan_order_table),
                                              on_scan_end, on_line, nullptr);
}

void front_display_scan_start(void) {
    mivo_hal_led_scan_start();
}

void front_display_scan_output_enable(bool on) {
    // The scan DMA reads the table meanwhile, a byte at a time.
    for(size_t i = 0; i < FRONT_DISPLAY_SCAN_LINES; i++)
        __atomic_store_n(&scan.scan_order_table[i], on ? order_on[i] : order_off, __ATOMIC_RELAXED);
}

void front_display_scan_data_sync_enable(void) {
    mivo_hal_led_scan_block_irq_enable(true);
}

void front_display_scan_deinit(void) {
    mivo_hal_led_scan_deinit();
}

bool front_display_scan_is_running(void) {
    return mivo_hal_led_scan_is_running();
}

const FrontDisplayScan* front_display_scan_get(void) {
    return &scan;
}

} // extern "C"
