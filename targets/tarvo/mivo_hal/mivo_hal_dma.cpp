/*
 * Hands out GPDMA1 channels from one shared table. Allocation and release each run in a critical
 * section, and both reset the channel and clear its interrupt handler, so a new owner inherits
 * nothing from the last one. The controller clocks must be on before a channel is reset.
 */
#include "mivo_hal_dma.h"

#include "core/check.h"
#include "mcu_dma.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_critical.h"

namespace {
MivoHalGpdmaChannel gpdma_channels[16];
constexpr uint32_t highest_allocated_channel = 11; // 12..15 are never handed out
} // namespace

void mivo_hal_dma_init_early(void) {
    mivo_hal_bus_enable(MivoHalBusGPDMA1);
    mivo_hal_bus_enable(MivoHalBusLPDMA1);
}

void mivo_hal_dma_deinit_early(void) {
    mivo_hal_bus_disable(MivoHalBusGPDMA1);
    mivo_hal_bus_disable(MivoHalBusLPDMA1);
}

bool mivo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    mivo_check(channel != nullptr);
    mivo_hal::Critical critical;
    // The index is signed so that the loop can end at -1; the search and the marking share one
    // critical section, so two callers cannot get the same channel.
    for(int n = highest_allocated_channel; n >= 0; n--) {
        MivoHalGpdmaChannel& c = gpdma_channels[n];
        if(c.allocated)
            continue;
        c.allocated = true;
        c.interrupt_id = static_cast<MivoHalInterruptId>(MivoHalInterruptIdGPDMA1Channel0 + n);
        mivo_hal_interrupt_set_isr(c.interrupt_id, nullptr, nullptr);
        mcu_dma_reset_channel(static_cast<unsigned>(n));
        *channel = static_cast<uint32_t>(n);
        return true;
    }
    return false;
}

void mivo_hal_dma_free_gpdma_channel(uint32_t channel) {
    mivo_check(channel < 16);
    mivo_hal::Critical critical;
    MivoHalGpdmaChannel& c = gpdma_channels[channel];
    c.allocated = false;
    mcu_dma_reset_channel(channel);
    mivo_hal_interrupt_set_isr(
        static_cast<MivoHalInterruptId>(MivoHalInterruptIdGPDMA1Channel0 + channel), nullptr,
        nullptr);
}

MivoHalInterruptId mivo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    if(channel > 15)
        mivo_crash("Invalid GPDMA channel");
    // Catches a number used after its release, unless the channel has since been allocated again.
    if(!gpdma_channels[channel].allocated)
        mivo_crash("GPDMA channel is not allocated");
    return gpdma_channels[channel].interrupt_id;
}
