/**
 * @file mivo_hal_sdmmc_i.h
 * What the SDMMC driver's files share: the card's state, the DMA context,
 * the R1 and extended CSD constants and the calls one part makes into another.
 */
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/event_flag.h"
#include "mcu_sdmmc.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_sdmmc.h"

namespace mivo_hal::sdmmc_detail {

constexpr const char* TAG = "MivoHalSDMMC";
constexpr uint32_t block_size = 512;
// Address the host gives an eMMC in CMD3. It must differ from 0, which deselects cards, and from
// 1, the card's default.
constexpr uint16_t mmc_rca = 2;
constexpr uint32_t fifo_timeout_ms = 5000;
constexpr uint32_t state_timeout_ms = 5000;
// Counts attempts, so the time it allows depends on how long each command takes.
constexpr uint32_t poll_limit = 0xFFFF;

// Card status bits of an R1 response.
constexpr uint32_t r1_out_of_range = 1U << 31;
constexpr uint32_t r1_address_error = 1U << 30;
constexpr uint32_t r1_block_len_error = 1U << 29;
constexpr uint32_t r1_erase_seq_error = 1U << 28;
constexpr uint32_t r1_erase_param = 1U << 27;
constexpr uint32_t r1_wp_violation = 1U << 26;
constexpr uint32_t r1_card_is_locked = 1U << 25;
constexpr uint32_t r1_lock_unlock_failed = 1U << 24;
constexpr uint32_t r1_com_crc_error = 1U << 23;
constexpr uint32_t r1_illegal_command = 1U << 22;
constexpr uint32_t r1_card_ecc_failed = 1U << 21;
constexpr uint32_t r1_cc_error = 1U << 20;
constexpr uint32_t r1_error = 1U << 19;
// The card's buffer is free. poll_ready waits for this bit after a switch.
constexpr uint32_t r1_ready_for_data = 1U << 8;
// The card refused the last CMD6. poll_ready turns it into the error its caller chose.
constexpr uint32_t r1_switch_error = 1U << 7;

// Extended CSD bytes.
constexpr unsigned ext_bus_width = 183;
constexpr unsigned ext_hs_timing = 185;
constexpr unsigned ext_power_class = 187;
constexpr unsigned ext_device_type = 196;
// In the power class tables the high nibble is for the 8-bit bus and the low nibble for the 4-bit
// bus.
constexpr unsigned ext_power_class_52 = 202;
constexpr unsigned ext_power_class_26 = 203;
// First of four bytes, lowest byte first.
constexpr unsigned ext_sec_count = 212;
constexpr unsigned ext_power_class_ddr_52 = 239;

constexpr uint32_t data_interrupts = MCU_SDMMC_DCRCFAIL | MCU_SDMMC_DTIMEOUT | MCU_SDMMC_TXUNDERR |
                                     MCU_SDMMC_RXOVERR | MCU_SDMMC_DATAEND;
// Clears every status flag in one write.
constexpr uint32_t all_flags = 0xFFFFFFFFU;

struct CardCSDInfo {
    uint8_t structure;
    uint8_t read_bl_len;
    uint32_t c_size;
    uint8_t c_size_mult;
};

struct CardStatus {
    uint8_t uhs_speed_grade;
    uint8_t uhs_au_size;
};

using CardExtendedCSDRegister = std::array<uint8_t, 512>;

struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    MivoHalSdInfo info;
    // Kept unshifted. Commands that address the card need it in bits 16 to 31.
    uint16_t card_rca;
    // Cleared by blocks() after a failed transfer.
    bool card_alive;
    // Copy of the card's register, current as of the last read_ext_csd.
    CardExtendedCSDRegister ext_csd_reg;
    uint32_t cid_raw[4];
    uint32_t csd_raw[4];
    // Data lines in use. The bring-up code writes it after the card accepted the new width.
    uint8_t bus_width;
    bool high_speed;
    bool ddr;
};

// Flags of the running transfer: DmaStateEnabled plus one of the four kinds. A state of 0 means
// idle. The two Multi kinds tell sdmmc_isr to send CMD12 at the data end.
enum : uint32_t {
    DmaStateEnabled = 1,
    DmaStateRxMulti = 2,
    DmaStateRxSingle = 4,
    DmaStateTxMulti = 8,
    DmaStateTxSingle = 16,
};

enum : uint32_t {
    DmaEventComplete = 1,
    DmaEventError = 2,
};

// Shared between the thread in dma_transfer and the interrupt handler, hence the atomics for what
// both sides change.
struct SdMmcDmaContext {
    uint32_t* rx_buffer;
    // In bytes, as is tx_size.
    uint32_t rx_size;
    const uint32_t* tx_buffer;
    uint32_t tx_size;
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> error;
    // Null when the driver runs without the kernel. Events then go to event_flags.
    MivoEventFlag* event;
    std::atomic<uint32_t> event_flags;
};

extern SdMmc sdmmc;
extern SdMmcDmaContext dma_context;

// Waits in slices, so a time-out of any length fits the cycle counter.
template <typename Done> inline bool wait_ms(uint32_t timeout_ms, Done done) {
    uint32_t left = timeout_ms;
    for(;;) {
        const uint32_t slice = std::min<uint32_t>(left, 1000);
        const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(slice * 1000U);
        while(!mivo_hal_cortex_timer_is_expired(timer)) {
            if(done())
                return true;
        }
        left -= slice;
        if(left == 0)
            return done();
    }
}

// Controller (mivo_hal_sdmmc.cpp).
uint32_t kernel_clock();
uint32_t send(uint8_t index, uint32_t argument, McuSdmmcResponse type, uint32_t* response);
uint32_t cmd_r1(uint8_t index, uint32_t argument, uint32_t* status = nullptr);
uint32_t cmd_send_status(uint32_t* status);
bool sdmmc_wait_for_transfer_state(uint32_t timeout_ms);
uint32_t read_fifo(uint8_t* out, size_t size);
uint32_t read_ext_csd();
bool controller_powered();
void controller_low_speed();
void decode_cid();
void decode_csd();

// eMMC (mivo_hal_sdmmc_emmc.cpp).
bool sdmmc_init_mmc();

// SD card (mivo_hal_sdmmc_sd.cpp).
bool sdmmc_init_sd();

// Block transfers (mivo_hal_sdmmc_block.cpp).
bool blocks(bool write, uint8_t* buffer, uint32_t block, uint32_t count, uint32_t timeout_ms);

} // namespace mivo_hal::sdmmc_detail
