/**
 * @file mcu_octospi.h
 * OCTOSPI1 in indirect write mode as the HAL programs it, and the wire
 * behind it. Each byte goes out as four clock cycles, two bits a cycle
 * (bit 2k+1 on data line 1, bit 2k on data line 0, most significant pair
 * first). A burst (one data-register write, or one DMA block) reaches the
 * attached device whole; between bursts the lines are idle low.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The DMA request line of OCTOSPI1. */
#define MCU_DMA_REQUEST_OCTOSPI1 40U

typedef struct {
    bool enabled;
    bool indirect_write;
    uint8_t data_lines; /**< 1, 2, 4 or 8 */
    uint8_t clock_prescaler;
    bool unlimited_length;
    bool dma_enable;
    bool manager_enabled; /**< OCTOSPIM clock */
} McuOctospiConfig;

McuOctospiConfig* mcu_octospi(void);
/** The whole configuration at once, seen in order by other threads. */
void mcu_octospi_configure(const McuOctospiConfig* config);
bool mcu_octospi_is_enabled(void);

/** One byte written to the data register: a burst of one byte. */
void mcu_octospi_write_data(uint8_t byte);

/** The peripheral asks for data: an enabled channel serving its request
 *  moves its whole block as one burst and completes. */
void mcu_octospi_dma_request(void);

/** The device on the wire: called once per burst. */
typedef void (*McuOctospiSink)(const uint8_t* data, size_t length, void* context);
void mcu_octospi_attach(McuOctospiSink sink, void* context);

/** Tests: configuration back to reset (the device stays attached). */
void mcu_octospi_reset_state(void);

#ifdef __cplusplus
}
#endif
