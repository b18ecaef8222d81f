/*
 * Keeps the table of simulated DMA channels, which peripheral code searches by request and marks
 * complete, raising the channel's interrupt.
 */
#include "mcu_dma.h"

#include "mcu_lock.h"
#include "mcu_nvic.h"

namespace {
McuDmaChannel channels[MCU_DMA_CHANNELS];
}

McuDmaChannel* mcu_dma_channel(unsigned channel) {
    return channel < MCU_DMA_CHANNELS ? &channels[channel] : nullptr;
}

void mcu_dma_reset_channel(unsigned channel) {
    if(channel >= MCU_DMA_CHANNELS)
        return;
    mcu::Guard guard(mcu::lock());
    // The count survives the reset and goes up by one, while everything else returns to its
    // defaults.
    const uint32_t count = channels[channel].configure_count;
    channels[channel] = McuDmaChannel{};
    channels[channel].configure_count = count + 1;
}

uint32_t mcu_dma_irq_line(unsigned channel) {
    return channel < 8 ? MCU_IRQ_GPDMA1_CH0 + channel : MCU_IRQ_GPDMA1_CH8 + (channel - 8);
}

// Suspended channels are skipped. If several channels match, the lowest number wins; -1 means
// none.
int mcu_dma_find_active(uint32_t request) {
    mcu::Guard guard(mcu::lock());
    for(unsigned i = 0; i < MCU_DMA_CHANNELS; i++) {
        if(channels[i].enabled && !channels[i].suspended && channels[i].request == request)
            return static_cast<int>(i);
    }
    return -1;
}

void mcu_dma_complete(unsigned channel) {
    if(channel >= MCU_DMA_CHANNELS)
        return;
    bool raise = false;
    {
        mcu::Guard guard(mcu::lock());
        auto& c = channels[channel];
        c.transfer_complete = true;
        c.enabled = false;
        // Copied under the lock, so the interrupt can be raised after the lock is released.
        raise = c.transfer_complete_interrupt;
    }
    if(raise)
        mcu_nvic_set_pending(mcu_dma_irq_line(channel));
}
