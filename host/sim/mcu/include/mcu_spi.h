/**
 * @file mcu_spi.h
 * The SPI peripherals as the HAL programs them (configuration registers,
 * enable, transfer start, transmit FIFO, end-of-transfer and overrun
 * flags) and the wire behind them: every byte that leaves goes to the
 * attached device at once, which samples its own select and data/command
 * pins.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCU_SPI_BUSES 3

/* Status flags */
#define MCU_SPI_TXP (1U << 1) /**< room in the transmit FIFO */
#define MCU_SPI_EOT (1U << 3) /**< the transfer has ended */
#define MCU_SPI_OVR (1U << 6)

typedef struct {
    bool enabled; /**< SPE */
    bool started; /**< CSTART */
    bool master;
    uint8_t direction;   /**< 0 full duplex, 1 transmit only, 2 receive only, 3 half duplex */
    uint8_t data_width;  /**< bits */
    bool clock_polarity; /**< idle high */
    bool clock_phase;    /**< second edge */
    bool software_nss;
    bool internal_ss;       /**< SSI */
    uint8_t baud_prescaler; /**< the divider code */
    bool lsb_first;
    bool crc;
    uint32_t crc_polynomial;
    uint32_t
        configure_while_enabled; /**< configuration writes while enabled (ignored by the chip) */
    uint32_t transfers_ended; /**< end-of-transfer flags acknowledged (one per finished transfer) */
} McuSpiConfig;

McuSpiConfig* mcu_spi(unsigned bus);

/** Configuration takes effect only while the peripheral is disabled. */
bool mcu_spi_configure(unsigned bus, const McuSpiConfig* config);
void mcu_spi_enable(unsigned bus, bool enable);
void mcu_spi_start(unsigned bus);
uint32_t mcu_spi_status(unsigned bus);
/** Write 1 to clear: OVR and EOT. */
void mcu_spi_clear(unsigned bus, uint32_t flags);
void mcu_spi_write_data(unsigned bus, uint8_t byte);

/** The device on the wire: called for every byte sent. */
typedef void (*McuSpiSink)(uint8_t byte, void* context);
void mcu_spi_attach(unsigned bus, McuSpiSink sink, void* context);

/** Tests: every peripheral back to reset (the attached device stays). */
void mcu_spi_reset_state(void);

#ifdef __cplusplus
}
#endif
