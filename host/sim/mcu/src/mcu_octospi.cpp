/*
 * Simulates the OCTOSPI block's sending side: single bytes or whole DMA blocks go to one attached
 * sink, provided the configuration allows sending. State is read under the model lock, but the
 * sink is called after this code has released it, with copies of the sink pointer and context.
 */
#include "mcu_octospi.h"

#include <vector>

#include "mcu_dma.h"
#include "mcu_lock.h"

namespace {

McuOctospiConfig config;
McuOctospiSink sink = nullptr;
void* sink_context = nullptr;
uint64_t bytes_sent = 0;

bool can_send() {
    return config.enabled && config.manager_enabled && config.indirect_write;
}

void deliver(const uint8_t* data, size_t length) {
    McuOctospiSink s = nullptr;
    void* context = nullptr;
    {
        mcu::Guard guard(mcu::lock());
        if(!can_send())
            return;
        // Counted even when no sink is attached.
        bytes_sent += length;
        s = sink;
        context = sink_context;
    }
    if(s != nullptr)
        s(data, length, context);
}

} // namespace

extern "C" {

McuOctospiConfig* mcu_octospi(void) {
    return &config;
}

void mcu_octospi_configure(const McuOctospiConfig* c) {
    if(c == nullptr)
        return;
    mcu::Guard guard(mcu::lock());
    config = *c;
}

bool mcu_octospi_is_enabled(void) {
    mcu::Guard guard(mcu::lock());
    return config.enabled;
}

void mcu_octospi_write_data(uint8_t byte) {
    deliver(&byte, 1);
}

void mcu_octospi_dma_request(void) {
    std::vector<uint8_t> block;
    int channel = -1;
    {
        mcu::Guard guard(mcu::lock());
        if(!can_send() || !config.dma_enable)
            return;
        channel = mcu_dma_find_active(MCU_DMA_REQUEST_OCTOSPI1);
        if(channel < 0)
            return;
        McuDmaChannel* c = mcu_dma_channel(static_cast<unsigned>(channel));
        if(c->source == nullptr || !c->memory_to_peripheral)
            return;
        // Copied under the lock, so delivery does not depend on the channel's source staying
        // unchanged.
        block.assign(c->source, c->source + c->block_size);
        c->transferred = c->block_size;
    }
    deliver(block.data(), block.size());
    // Completion follows delivery, so the sink has had the block before the channel is reported
    // done.
    mcu_dma_complete(static_cast<unsigned>(channel));
}

void mcu_octospi_attach(McuOctospiSink s, void* context) {
    mcu::Guard guard(mcu::lock());
    sink = s;
    sink_context = context;
}

// The attached sink survives a reset.
void mcu_octospi_reset_state(void) {
    mcu::Guard guard(mcu::lock());
    config = McuOctospiConfig{};
    bytes_sent = 0;
}

} // extern "C"
