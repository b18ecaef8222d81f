/*
 * Plays one circular sample buffer through SAI1, with a DMA channel that reloads its own source
 * address at each block end. Init sets up pins, amplifier, audio block, DMA channel and interrupt
 * handler; a buffer must then be set before start, which halts without one. Start powers the
 * amplifier, then the channel, then the block, and stop takes them down as block, channel,
 * amplifier. The interrupt handler turns the channel's half and complete flags into callback
 * events, all through the one shared sai structure.
 */
#include "mivo_hal_sai.h"

#include <initializer_list>

#include "core/check.h"
#include "core/log.h"
#include "mcu_dma.h"
#include "mcu_rcc.h"
#include "mcu_sai.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_critical.h"
#include "mivo_hal_dma.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_registers.h"

namespace {

constexpr const char* TAG = "MivoHalSAI";
constexpr uint32_t target_rate = 44100;
constexpr uint8_t amplifier_pulses = Ns4168Hpf65Hz;
constexpr uint8_t dma_priority_high = 3;

MivoHalSai sai = {};
bool channel_ready = false;

// 4 ms worth of polling rounds.
uint32_t poll_rounds() {
    // Takes a round as 7 processor cycles, so freq / 7000 rounds fill 1 ms. At 160 MHz that is
    // 22,857 * 4 = 91,428 rounds.
    return mivo_hal_clock_get_system_freq() / 7000U * 4U;
}

// Counting rounds needs no kernel tick, so this also works inside the critical sections of start
// and stop.
template <typename Done> bool poll(Done done) {
    for(uint32_t round = poll_rounds(); round > 0; round--) {
        if(done())
            return true;
    }
    // One last look after the rounds have run out, so a condition met at the very end still
    // counts.
    return done();
}

void dma_start() {
    mivo_check(sai.dma_data_ptr != 0 && sai.dma_data_size > 0);
    mivo_hal::Registers registers;
    McuDmaChannel* channel = mcu_dma_channel(sai.dma_channel);
    // A running channel must be stopped with dma_stop first, since its settings are about to be
    // overwritten.
    mivo_check(!channel->enabled);
    McuDmaLink* link = mcu_dma_link(sai.dma_channel);
    channel->request = MCU_DMA_REQUEST_SAI1_A;
    channel->memory_to_peripheral = true;
    channel->source_increment = true;
    channel->destination_increment = false;
    channel->priority = dma_priority_high;
    channel->block_size = sai.dma_data_size;
    // The first pass takes its address from here; later passes reload it from the linked word.
    channel->source = reinterpret_cast<const uint8_t*>(sai.dma_data_ptr);
    channel->transferred = 0;
    channel->transfer_complete = false;
    channel->transfer_complete_interrupt = true;
    link->half_transfer_interrupt = true;
    link->error_interrupt = true;
    link->half_transfer = false;
    link->data_width = 2;
    link->source_burst = 8;
    link->destination_burst = 1;
    // The single linked-list item: the word with the buffer address, reloaded
    // into the source at every block end, without a link update.
    link->link = &sai.dma_data_ptr;
    link->update_source = true;
    link->position = 0;
    // Cleared before enabling, as a channel that is still suspended would move no data.
    channel->suspended = false;
    channel->enabled = true;
}

bool dma_stop() {
    McuDmaChannel* channel = mcu_dma_channel(sai.dma_channel);
    {
        mivo_hal::Registers registers;
        // Stopping a channel that is not running succeeds at once, so a stop without a start does
        // not fail here.
        if(!channel->enabled)
            return true;
        // Suspended before the reset, so that the channel is not torn down in the middle of a
        // transfer. The scope closes before the poll because the register lock is never held while
        // waiting.
        channel->suspended = true;
    }
    if(!poll([channel] {
           return mivo_hal::read_registers([channel] { return channel->suspended; });
       }))
        return false;
    mcu_dma_reset_channel(sai.dma_channel);
    mcu_dma_link_reset(sai.dma_channel);
    return true;
}

} // namespace

bool mivo_hal_sai_init(void) {
    {
        mivo_hal::Registers registers;
        mcu_rcc_clocks()->sai1_kernel = McuClockSourcePll1P;
    }
    if(!mivo_hal_bus_is_enabled(MivoHalBusSAI1))
        mivo_hal_bus_enable(MivoHalBusSAI1);
    for(const GpioPin* pin : {&gpio_i2s_sd, &gpio_i2s_fs, &gpio_i2s_sck})
        mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow,
                              GpioAltFn13SAI1);

    // On a repeated init the earlier amplifier object is freed, or it would leak.
    if(sai.ns4168 != nullptr)
        ns4168_free(sai.ns4168);
    sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(sai.ns4168);

    // The block's settings may be changed only while it is off, so nothing below runs until it has
    // reported that.
    if(!mivo_hal_sai_disable()) {
        MIVO_LOG_E(TAG, "mivo_hal_sai_disable failed");
        return false;
    }

    McuSaiConfig* block = mcu_sai();
    const uint64_t kernel = mivo_hal_clock_get_freq(MivoHalClockHwSAI1);
    // Ten times the divider, to keep one decimal digit in integer arithmetic. With a 160 MHz
    // kernel clock, 1,600,000,000 / 11,289,600 gives 141: the divider is 14, and 160 MHz / (14 *
    // 256) is about 44,642 Hz. Only a last digit of 9 rounds up.
    const uint64_t t = (10U * kernel) / (uint64_t{target_rate} * 256U);
    const uint32_t mckdiv = static_cast<uint32_t>(t / 10U + (t % 10U == 9U ? 1U : 0U));
    mivo_check(mckdiv <= 63);

    {
        mivo_hal::Registers registers;
        block->global_config = 0;
        block->master_transmitter = true;
        block->data_size = 16;
        block->msb_first = true;
        block->clock_strobing = true;
        block->mono = true;
        block->mckdiv = mckdiv;
        // Two 16-bit slots fill the 32-bit frame, and the frame sync is active for the first 16
        // bits. In mono mode one sample from the buffer serves both slots.
        block->frame_length = 32;
        block->frame_sync_active = 16;
        block->frame_sync_channel = true;
        block->frame_sync_offset = true;
        block->slot_size = 16;
        block->slots = 2;
        block->slot_enable = 0x3;
        block->first_bit_offset = 0;
        block->fifo_threshold = 0; // empty
        block->pdm = false;
    }

    // A repeated init keeps its channel instead of allocating a second one, and detaches the
    // handler before the link is reset.
    if(channel_ready) {
        mivo_hal_interrupt_set_isr(mivo_hal_dma_get_gpdma_interrupt_id(sai.dma_channel), nullptr,
                                   nullptr);
    } else {
        mivo_check(mivo_hal_dma_allocate_gpdma_channel(&sai.dma_channel));
        channel_ready = true;
    }
    mcu_dma_link_reset(sai.dma_channel);
    {
        mivo_hal::Registers registers;
        mcu_dma_channel(sai.dma_channel)->transfer_complete_interrupt = true;
        mcu_dma_link(sai.dma_channel)->half_transfer_interrupt = true;
        mcu_dma_link(sai.dma_channel)->error_interrupt = true;
    }
    mivo_hal_interrupt_set_isr(mivo_hal_dma_get_gpdma_interrupt_id(sai.dma_channel),
                               mivo_hal_sai_isr, &sai);
    {
        mivo_hal::Registers registers;
        // Requests are let through last, once the handler is in place.
        block->dma_enable = true;
    }

    MIVO_LOG_I(TAG, "mivo_hal_sai_init done");
    return true;
}

void mivo_hal_sai_set_buffer(const int16_t* buffer, size_t samples) {
    mivo_check(buffer != nullptr);
    mivo_check(samples > 0);
    // The channel fetches this word at every block end, whatever the
    // processor does: one store, as on the device.
    __atomic_store_n(&sai.dma_data_ptr, reinterpret_cast<uintptr_t>(buffer), __ATOMIC_RELAXED);
    // Kept in bytes: 1024 samples make 2048. The channel takes the size only in dma_start, while a
    // new address applies from the next block end. A buffer swapped in during playback must
    // therefore hold at least as many samples as the one playback began with.
    sai.dma_data_size = static_cast<uint32_t>(samples * 2U);
}

void mivo_hal_sai_set_callback(MivoHalSaiCallback callback, void* context) {
    // The handler reads them in interrupt context.
    mivo_hal::Critical critical;
    // Both change in one critical section, so the handler cannot call the new function with the
    // old context.
    sai.callback = callback;
    sai.callback_context = context;
}

void mivo_hal_sai_start(void) {
    ns4168_power_on(sai.ns4168, amplifier_pulses);
    mivo_hal::Critical critical;
    // The channel runs before the block is enabled, so data can follow as soon as the block asks
    // for it.
    dma_start();
    if(!mivo_hal_sai_enable())
        mivo_crash("SAI enable failed");
}

void mivo_hal_sai_stop(void) {
    {
        mivo_hal::Critical critical;
        // The block goes first, so that it asks for no more data when the channel is suspended.
        if(!mivo_hal_sai_disable())
            mivo_crash("SAI disable failed");
        if(!dma_stop())
            mivo_crash("SAI DMA stop failed");
    }
    ns4168_power_off(sai.ns4168);
}

bool mivo_hal_sai_enable(void) {
    McuSaiConfig* block = mcu_sai();
    {
        mivo_hal::Registers registers;
        block->enable = true;
    }
    return poll([] { return mcu_sai_is_enabled(); });
}

bool mivo_hal_sai_disable(void) {
    McuSaiConfig* block = mcu_sai();
    {
        mivo_hal::Registers registers;
        block->enable = false;
    }
    return poll([] { return !mcu_sai_is_enabled(); });
}

void mivo_hal_sai_isr(void* context) {
    auto* s = static_cast<MivoHalSai*>(context);
    // One read of the channel's flags, then each in the order the handler
    // must take them.
    const uint32_t flags = mcu_dma_take_flags(s->dma_channel, 0xFFFFFFFFU);
    // If both flags are pending at once, the callback gets the complete event before the half
    // event. Both are delivered before the error flags below halt the system.
    if(flags & MCU_DMA_FLAG_TC) {
        if(s->callback != nullptr)
            s->callback(MivoHalSaiEventTransferComplete, s->callback_context);
    }
    if(flags & MCU_DMA_FLAG_HT) {
        if(s->callback != nullptr)
            s->callback(MivoHalSaiEventHalfTransfer, s->callback_context);
    }
    if(flags & MCU_DMA_FLAG_TO)
        mivo_crash("SAI DMA trigger overrun");
    if(flags & MCU_DMA_FLAG_USE)
        mivo_crash("SAI DMA user setting error Hi");
    if(flags & MCU_DMA_FLAG_ULE)
        mivo_crash("SAI DMA user setting error Lo");
    if(flags & MCU_DMA_FLAG_DTE)
        mivo_crash("SAI DMA data transfer error");
}
