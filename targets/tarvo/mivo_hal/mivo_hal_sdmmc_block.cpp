/**
 * @file mivo_hal_sdmmc_block.cpp
 * Block reads and writes over the data path and DMA, finished in the interrupt.
 */
#include "mivo_hal_sdmmc_i.h"

#include <cinttypes>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "mivo_hal_interrupt_isr.h"

namespace mivo_hal::sdmmc_detail {

// Blocks of a buffer that is not word-aligned go through here one at a time.
alignas(4) static uint8_t bounce[block_size];

// Reports DmaEvent bits to wait_event, through the kernel event flag when there is one and
// otherwise by or-ing them into event_flags, which wait_event polls. The or keeps an error bit
// that was raised just before a completion bit, as sdmmc_isr can raise both in one pass.
static void signal(uint32_t event) {
    if(dma_context.event != nullptr) {
        mivo_event_flag_set(dma_context.event, event);
    } else {
        dma_context.event_flags.fetch_or(event);
    }
}

// Sends CMD12 to end a transfer, from inside the interrupt handler. A refusal is added to the
// errors already stored and raises DmaEventError, so dma_transfer returns false even when the data
// itself went through.
static void stop_transmission() {
    const uint32_t error = cmd_r1(12, 0);
    if(error != MivoHalSdErrorNone) {
        dma_context.error.fetch_or(error);
        signal(DmaEventError);
    }
}

// Tests DATAEND first and returns, so the error bits are looked at only when the transfer did not
// reach its end. Both paths mask the data interrupts, close the data path and set the state to 0
// before they signal, so the woken caller finds the context idle.
static void sdmmc_isr(void*) {
    const uint32_t status = mcu_sdmmc_status();
    if(status & MCU_SDMMC_DATAEND) {
        mcu_sdmmc_clear(MCU_SDMMC_DATAEND | MCU_SDMMC_DBCKEND);
        mcu_sdmmc_set_mask(0);
        const uint32_t state = dma_context.state.load();
        if(state & DmaStateEnabled) {
            mcu_sdmmc_data_clear();
            // A multi-block command leaves the card in its data phase until CMD12 arrives, while a
            // single block ends by itself.
            if(state & (DmaStateRxMulti | DmaStateTxMulti))
                stop_transmission();
        }
        mcu_sdmmc_clear(all_flags);
        dma_context.state.store(0);
        signal(DmaEventComplete);
        return;
    }
    uint32_t errors = 0;
    if(status & MCU_SDMMC_DCRCFAIL)
        errors |= MivoHalSdErrorDataCrcFail;
    if(status & MCU_SDMMC_DTIMEOUT)
        errors |= MivoHalSdErrorDataTimeout;
    if(status & MCU_SDMMC_TXUNDERR)
        errors |= MivoHalSdErrorTxUnderrun;
    if(status & MCU_SDMMC_RXOVERR)
        errors |= MivoHalSdErrorRxOverrun;
    if(errors == 0)
        return;
    // Stored before the signal, because dma_transfer reads the error word for its log as soon as
    // it wakes.
    dma_context.error.fetch_or(errors);
    mcu_sdmmc_clear(all_flags);
    mcu_sdmmc_set_mask(0);
    mcu_sdmmc_fifo_flush();
    stop_transmission();
    // A state without DmaStateEnabled means dma_transfer has already given up on this transfer, so
    // this branch then raises no event.
    if((dma_context.state.load() & DmaStateEnabled) && dma_context.error.load() != 0) {
        mcu_sdmmc_data_clear();
        dma_context.state.store(0);
        signal(DmaEventError);
    }
}

// Returns the raised DmaEvent bits, or 0 for a time-out. The kernel wait marks its own failures
// with bit 31, which is folded into 0 here, so dma_transfer has one value to test whether or not
// the kernel is used.
static uint32_t wait_event(uint32_t timeout_ms) {
    if(dma_context.event != nullptr) {
        const uint32_t flags = mivo_event_flag_wait(
            dma_context.event, DmaEventComplete | DmaEventError, MivoFlagWaitAny, timeout_ms);
        return (flags & 0x80000000U) ? 0 : flags;
    }
    uint32_t flags = 0;
    wait_ms(timeout_ms, [&] {
        flags = dma_context.event_flags.load();
        return flags != 0;
    });
    return flags;
}

// Gives the address in the unit the card expects: the block number for high capacity types, a byte
// offset for the others. Block 8 goes out as 8 or as 4096. The byte offset fits 32 bits up to
// block 8388607.
static uint32_t card_argument(uint32_t block) {
    const bool high =
        sdmmc.info.type == MivoHalSdTypeHCXC || sdmmc.info.type == MivoHalSdTypeMMCHighCapacity;
    return high ? block : block * block_size;
}

// Runs one DMA transfer from set-up to the card's return to the transfer state. The buffer must be
// word-aligned and stay valid until this returns. The state is set before the command goes out,
// since sdmmc_isr uses it to tell a live transfer from an abandoned one.
static bool dma_transfer(bool write, uint8_t* buffer, uint32_t block, uint32_t count,
                         uint32_t timeout_ms) {
    const bool multi = count > 1;
    // An event left from an earlier transfer, such as a completion that came after its time-out,
    // would end this wait at once.
    dma_context.event_flags.store(0);
    if(dma_context.event != nullptr)
        mivo_event_flag_clear(dma_context.event, DmaEventComplete | DmaEventError);
    dma_context.error.store(0);
    if(write) {
        dma_context.tx_buffer = reinterpret_cast<const uint32_t*>(buffer);
        dma_context.tx_size = count * block_size;
        dma_context.state.store(DmaStateEnabled | (multi ? DmaStateTxMulti : DmaStateTxSingle));
    } else {
        dma_context.rx_buffer = reinterpret_cast<uint32_t*>(buffer);
        dma_context.rx_size = count * block_size;
        dma_context.state.store(DmaStateEnabled | (multi ? DmaStateRxMulti : DmaStateRxSingle));
    }
    // The data path is armed before the command because the card may start sending right after it
    // accepts a read.
    mcu_sdmmc_data_setup(count * block_size, block_size, write, buffer);
    // Single and multiple block commands differ: 24 and 25 for writes, 17 and 18 for reads.
    const uint8_t index = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
    const uint32_t error = cmd_r1(index, card_argument(block));
    if(error != MivoHalSdErrorNone) {
        if(write) {
            MIVO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08" PRIx32, error);
            MIVO_LOG_E(TAG, "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                       static_cast<unsigned long>(count), static_cast<unsigned long>(block));
        } else {
            MIVO_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08" PRIx32, error);
            MIVO_LOG_E(TAG, "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                       static_cast<unsigned long>(count), static_cast<unsigned long>(block));
        }
        dma_context.state.store(0);
        mcu_sdmmc_data_clear();
        return false;
    }
    mcu_sdmmc_set_mask(MCU_SDMMC_DCRCFAIL | MCU_SDMMC_DTIMEOUT | MCU_SDMMC_DATAEND |
                       (write ? MCU_SDMMC_TXUNDERR : MCU_SDMMC_RXOVERR));
    const uint32_t event = wait_event(timeout_ms);
    if(event == 0) {
        MIVO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx",
                   static_cast<unsigned long>(count), static_cast<unsigned long>(block));
        // With the state at 0, an interrupt that still slips in before the mask is closed finds no
        // live transfer.
        dma_context.state.store(0);
        mcu_sdmmc_set_mask(0);
        mcu_sdmmc_data_clear();
        return false;
    }
    if(event & DmaEventError) {
        MIVO_LOG_E(TAG, "DMA operation error 0x%08" PRIx32 " for %lu blocks at 0x%08lx",
                   dma_context.error.load(), static_cast<unsigned long>(count),
                   static_cast<unsigned long>(block));
        return false;
    }
    if(!sdmmc_wait_for_transfer_state(timeout_ms)) {
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                   static_cast<unsigned long>(count), static_cast<unsigned long>(block));
    }
    return true;
}

// Splits a request into DMA transfers and owns the interrupt handler while they run. The handler
// slot, dma_context and the bounce buffer are shared, so calls must not overlap. The first failure
// ends the loop.
bool blocks(bool write, uint8_t* buffer, uint32_t block, uint32_t count, uint32_t timeout_ms) {
    if(count == 0)
        return true;
    // In 64 bits: first + count must not wrap.
    if(static_cast<uint64_t>(block) + count > sdmmc.info.logical_block_count) {
        MIVO_LOG_E(TAG, "Address out of range");
        return false;
    }
    // Old flags are cleared while the mask is closed, so they can't fire the new handler.
    mcu_sdmmc_set_mask(0);
    mcu_sdmmc_clear(all_flags);
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, sdmmc_isr, nullptr);

    const bool aligned = reinterpret_cast<uintptr_t>(buffer) % 4 == 0;
    bool ok = true;
    uint32_t done = 0;
    while(ok && done < count) {
        // An aligned buffer goes in one transfer. An unaligned one of 3 blocks becomes three
        // single-block commands through the bounce buffer.
        const uint32_t n = aligned ? count - done : 1;
        uint8_t* at = buffer + static_cast<size_t>(done) * block_size;
        if(aligned) {
            ok = dma_transfer(write, at, block + done, n, timeout_ms);
        } else {
            if(write)
                std::memcpy(bounce, at, block_size);
            ok = dma_transfer(write, bounce, block + done, 1, timeout_ms);
            // Copied only after success, so a failed block leaves its part of the caller's buffer
            // untouched.
            if(ok && !write)
                std::memcpy(at, bounce, block_size);
        }
        done += n;
    }

    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, nullptr, nullptr);
    if(!ok) {
        // Not alive until the storage layer brings the card up again.
        mcu_sdmmc_set_mask(0);
        mcu_sdmmc_clear(all_flags);
        sdmmc.card_alive = false;
    }
    return ok;
}

} // namespace mivo_hal::sdmmc_detail

using namespace mivo_hal::sdmmc_detail;

bool mivo_hal_sdmmc_read_blocks(uint32_t* buffer, uint32_t block, uint32_t count,
                                uint32_t timeout_ms) {
    // A null buffer is accepted for an empty request, which blocks() answers with true before it
    // touches the controller.
    mivo_check(buffer != nullptr || count == 0);
    return blocks(false, reinterpret_cast<uint8_t*>(buffer), block, count, timeout_ms);
}

bool mivo_hal_sdmmc_write_blocks(const uint32_t* buffer, uint32_t block, uint32_t count,
                                 uint32_t timeout_ms) {
    mivo_check(buffer != nullptr || count == 0);
    // The data path only reads from the buffer of a write.
    return blocks(true, reinterpret_cast<uint8_t*>(const_cast<uint32_t*>(buffer)), block, count,
                  timeout_ms);
}
