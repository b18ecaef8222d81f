/*
 * Sends blocks of bytes through OCTOSPI1 from a GPDMA channel. After init, each block is loaded,
 * then started, and its end is seen either in the interrupt or by polling the completion flag.
 * Loading sets the channel up while it is idle, and starting enables it and lets OCTOSPI1 ask for
 * data. The ready flag and the channel number are shared by these steps, and deinit undoes the
 * setup.
 */
#include "mivo_hal_octospi.h"

#include "core/check.h"
#include "mcu_dma.h"
#include "mcu_nvic.h"
#include "mcu_octospi.h"
#include "mcu_tim.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_registers.h"

namespace {

constexpr uint8_t dma_priority_high = 3;
constexpr uint8_t clock_prescaler = 8;

bool ready = false;
// Held by this driver only while ready is set.
uint32_t dma_channel = 0;

void enable_clock(MivoHalBus bus) {
    if(!mivo_hal_bus_is_enabled(bus))
        mivo_hal_bus_enable(bus);
}

} // namespace

extern "C" {

uint32_t mivo_hal_octospi_init(MivoHalInterruptISR isr, void* context) {
    // A second init would take another channel and lose the number of the first.
    mivo_check(!ready);
    mivo_check(isr != nullptr);
    enable_clock(MivoHalBusOCTOSPIM);
    enable_clock(MivoHalBusOCTOSPI1);
    // Needs the clock on, and makes the configuration below start from the reset state.
    mivo_hal_bus_reset(MivoHalBusOCTOSPI1);
    mivo_hal_gpio_init_ex(&gpio_front_display_dclk_ospi_clk, GpioModeAltFunctionPushPull,
                          GpioPullNo, GpioSpeedVeryHigh, GpioAltFn9);
    mivo_hal_gpio_init_ex(&gpio_front_display_sdi_ospi_d0, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedVeryHigh, GpioAltFn10);
    mivo_hal_gpio_init_ex(&gpio_front_display_le_ospi_d1, GpioModeAltFunctionPushPull, GpioPullNo,
                          GpioSpeedVeryHigh, GpioAltFn10);

    McuOctospiConfig ospi = {};
    ospi.manager_enabled = true;
    ospi.indirect_write = true;
    ospi.data_lines = 2;
    ospi.clock_prescaler = clock_prescaler;
    // The peripheral counts no bytes itself; the DMA block size decides how much is sent.
    ospi.unlimited_length = true;
    ospi.dma_enable = true;
    ospi.enabled = true;
    mcu_octospi_configure(&ospi);

    mivo_check(mivo_hal_dma_allocate_gpdma_channel(&dma_channel));
    mcu_dma_reset_channel(dma_channel);
    {
        mivo_hal::Registers registers;
        McuDmaChannel* channel = mcu_dma_channel(dma_channel);
        // Only the fixed half of the channel is set here; the source and size come with each load.
        channel->request = MCU_DMA_REQUEST_OCTOSPI1;
        channel->memory_to_peripheral = true;
        channel->source_increment = true;
        channel->destination_increment = false;
        channel->priority = dma_priority_high;
    }
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(dma_channel),
                                  MivoHalInterruptPriorityHighest, isr, context);
    ready = true;
    return dma_channel;
}

// Does nothing unless init has completed. The channel is released before OCTOSPI1 is configured
// off and loses its clock.
void mivo_hal_octospi_deinit(void) {
    if(!ready)
        return;
    // No new completion, and one already raised has run before the
    // handler goes.
    mcu_tim_dma_set_interrupt(dma_channel, false);
    mcu_nvic_wait_idle();
    mivo_hal_interrupt_set_isr_ex(mivo_hal_dma_get_gpdma_interrupt_id(dma_channel),
                                  MivoHalInterruptPriorityHighest, nullptr, nullptr);
    mcu_dma_reset_channel(dma_channel);
    mivo_hal_dma_free_gpdma_channel(dma_channel);
    const McuOctospiConfig off = {};
    mcu_octospi_configure(&off);
    mivo_hal_bus_reset(MivoHalBusOCTOSPI1);
    mivo_hal_bus_disable(MivoHalBusOCTOSPI1);
    mivo_hal_bus_disable(MivoHalBusOCTOSPIM);
    mivo_hal_gpio_init(&gpio_front_display_dclk_ospi_clk, GpioModeInput, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_sdi_ospi_d0, GpioModeInput, GpioPullNo, GpioSpeedLow);
    mivo_hal_gpio_init(&gpio_front_display_le_ospi_d1, GpioModeInput, GpioPullNo, GpioSpeedLow);
    ready = false;
}

void mivo_hal_octospi_write_byte(uint8_t byte) {
    mcu_octospi_write_data(byte);
}

// The channel keeps the pointer, so the data must stay in place and unchanged until the block
// completes.
void mivo_hal_octospi_dma_load(const uint8_t* data, uint32_t length, bool interrupt) {
    mivo_check(ready);
    McuDmaChannel* channel = mcu_dma_channel(dma_channel);
    mivo_hal::Registers registers;
    // An enabled channel may still be reading the last block, so a load at that time halts.
    mivo_check(!channel->enabled);
    // A flag left from the last block would make the new one look complete at once.
    channel->transfer_complete = false;
    channel->transfer_complete_interrupt = interrupt;
    channel->source = data;
    channel->block_size = length;
    channel->transferred = 0;
}

void mivo_hal_octospi_dma_start(void) {
    mivo_check(ready);
    McuDmaChannel* channel = mcu_dma_channel(dma_channel);
    {
        mivo_hal::Registers registers;
        channel->suspended = false;
        channel->enabled = true;
    }
    // Comes after the channel is enabled, so that the first request finds it ready to answer.
    mcu_octospi_dma_request();
}

// The flag stays set after a block until an acknowledge or the next load clears it.
bool mivo_hal_octospi_dma_is_complete(void) {
    if(!ready)
        return false;
    const McuDmaChannel* channel = mcu_dma_channel(dma_channel);
    return mivo_hal::read_registers([channel] { return channel->transfer_complete; });
}

// Since the interrupt enable goes too, the next block must ask for its interrupt again when
// loaded.
void mivo_hal_octospi_dma_acknowledge(void) {
    McuDmaChannel* channel = mcu_dma_channel(dma_channel);
    mivo_hal::Registers registers;
    channel->transfer_complete = false;
    channel->transfer_complete_interrupt = false;
}

} // extern "C"
