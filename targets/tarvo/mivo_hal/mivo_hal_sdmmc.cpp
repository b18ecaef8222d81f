#include "mivo_hal_sdmmc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "mcu_rcc.h"
#include "mcu_sdmmc.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_cortex.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_registers.h"

namespace {

constexpr const char* TAG = "MivoHalSDMMC";
constexpr uint32_t block_size = 512;
constexpr uint16_t mmc_rca = 2;
constexpr uint32_t fifo_timeout_ms = 5000;
constexpr uint32_t state_timeout_ms = 5000;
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
constexpr uint32_t r1_ready_for_data = 1U << 8;
constexpr uint32_t r1_switch_error = 1U << 7;

// Extended CSD bytes.
constexpr unsigned ext_bus_width = 183;
constexpr unsigned ext_hs_timing = 185;
constexpr unsigned ext_power_class = 187;
constexpr unsigned ext_device_type = 196;
constexpr unsigned ext_power_class_52 = 202;
constexpr unsigned ext_power_class_26 = 203;
constexpr unsigned ext_sec_count = 212;
constexpr unsigned ext_power_class_ddr_52 = 239;

constexpr uint32_t data_interrupts = MCU_SDMMC_DCRCFAIL | MCU_SDMMC_DTIMEOUT | MCU_SDMMC_TXUNDERR |
                                     MCU_SDMMC_RXOVERR | MCU_SDMMC_DATAEND;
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
    uint16_t card_rca;
    bool card_alive;
    CardExtendedCSDRegister ext_csd_reg;
    uint32_t cid_raw[4];
    uint32_t csd_raw[4];
    uint8_t bus_width;
    bool high_speed;
    bool ddr;
};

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

struct SdMmcDmaContext {
    uint32_t* rx_buffer;
    uint32_t rx_size;
    const uint32_t* tx_buffer;
    uint32_t tx_size;
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> error;
    MivoEventFlag* event;
    std::atomic<uint32_t> event_flags;
};

SdMmc sdmmc;
SdMmcDmaContext dma_context;
alignas(4) uint8_t bounce[block_size];

uint32_t kernel_clock() {
    return mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12);
}

uint32_t bits(const uint32_t raw[4], unsigned msb, unsigned lsb) {
    uint32_t value = 0;
    for (unsigned bit = msb + 1; bit-- > lsb;) {
        const uint32_t word = raw[3 - bit / 32];
        value = (value << 1) | ((word >> (bit % 32)) & 1U);
    }
    return value;
}

// --- commands -------------------------------------------------------------

uint32_t send(uint8_t index, uint32_t argument, McuSdmmcResponse type, uint32_t* response) {
    uint32_t local[4] = {};
    const uint32_t flags =
        mcu_sdmmc_command(index, argument, type, response != nullptr ? response : local);
    mcu_sdmmc_clear(MCU_SDMMC_CMDREND | MCU_SDMMC_CMDSENT | MCU_SDMMC_CTIMEOUT |
                    MCU_SDMMC_CCRCFAIL);
    if (flags & MCU_SDMMC_CTIMEOUT)
        return MivoHalSdErrorTimeout;
    if (flags & MCU_SDMMC_CCRCFAIL)
        return MivoHalSdErrorComCrcFailed;
    return MivoHalSdErrorNone;
}

uint32_t r1_errors(uint32_t status) {
    uint32_t error = MivoHalSdErrorNone;
    if (status & r1_out_of_range)
        error |= MivoHalSdErrorAddrOutOfRange;
    if (status & r1_address_error)
        error |= MivoHalSdErrorAddrMisaligned;
    if (status & r1_block_len_error)
        error |= MivoHalSdErrorBlockLenErr;
    if (status & r1_erase_seq_error)
        error |= MivoHalSdErrorEraseSeqErr;
    if (status & r1_erase_param)
        error |= MivoHalSdErrorBadEraseParam;
    if (status & r1_wp_violation)
        error |= MivoHalSdErrorWriteProtViolation;
    if (status & r1_lock_unlock_failed)
        error |= MivoHalSdErrorLockUnlockFailed;
    if (status & r1_com_crc_error)
        error |= MivoHalSdErrorComCrcFailed;
    if (status & r1_illegal_command)
        error |= MivoHalSdErrorIllegalCmd;
    if (status & r1_card_ecc_failed)
        error |= MivoHalSdErrorCardEccFailed;
    if (status & r1_cc_error)
        error |= MivoHalSdErrorCcErr;
    if (status & r1_error)
        error |= MivoHalSdErrorGeneralUnknownErr;
    return error;
}

// A command with an R1 (or R1b) response; the card status goes to `status`.
uint32_t cmd_r1(uint8_t index, uint32_t argument, uint32_t* status = nullptr) {
    uint32_t response[4] = {};
    const uint32_t error = send(index, argument, McuSdmmcResponseShort, response);
    if (status != nullptr)
        *status = response[0];
    if (error != MivoHalSdErrorNone)
        return error;
    return r1_errors(response[0]);
}

uint32_t cmd_send_status(uint32_t* status) {
    return cmd_r1(13, static_cast<uint32_t>(sdmmc.card_rca) << 16, status);
}

uint32_t sdmmc_get_card_state(uint32_t* state) {
    uint32_t status = 0;
    const uint32_t error = cmd_send_status(&status);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08" PRIx32, error);
        MIVO_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08" PRIx32, error);
        return error;
    }
    *state = (status >> 9) & 0x0F;
    return MivoHalSdErrorNone;
}

// Waits in slices, so a time-out of any length fits the cycle counter.
template <typename Done> bool wait_ms(uint32_t timeout_ms, Done done) {
    uint32_t left = timeout_ms;
    for (;;) {
        const uint32_t slice = std::min<uint32_t>(left, 1000);
        const MivoHalCortexTimer timer = mivo_hal_cortex_timer_get(slice * 1000U);
        while (!mivo_hal_cortex_timer_is_expired(timer)) {
            if (done())
                return true;
        }
        left -= slice;
        if (left == 0)
            return done();
    }
}

bool sdmmc_wait_for_transfer_state(uint32_t timeout_ms) {
    const bool ok = wait_ms(timeout_ms, [] {
        uint32_t state = 0;
        return sdmmc_get_card_state(&state) == MivoHalSdErrorNone && state == SdCardStateTransfer;
    });
    if (!ok)
        MIVO_LOG_E(TAG, "sdmmc_get_card_state failed");
    return ok;
}

// Reads a data phase through the FIFO (extended CSD, SD status, SCR).
uint32_t read_fifo(uint8_t* out, size_t size) {
    size_t done = 0;
    uint32_t error = MivoHalSdErrorNone;
    const bool finished = wait_ms(fifo_timeout_ms, [&] {
        uint32_t word = 0;
        while (mcu_sdmmc_fifo_read(&word)) {
            for (unsigned b = 0; b < 4 && done < size; b++)
                out[done++] = static_cast<uint8_t>(word >> (8 * b));
        }
        const uint32_t status = mcu_sdmmc_status();
        if (status & MCU_SDMMC_DTIMEOUT)
            error = MivoHalSdErrorDataTimeout;
        else if (status & MCU_SDMMC_DCRCFAIL)
            error = MivoHalSdErrorDataCrcFail;
        else if (status & MCU_SDMMC_RXOVERR)
            error = MivoHalSdErrorRxOverrun;
        return error != MivoHalSdErrorNone || (status & MCU_SDMMC_DATAEND);
    });
    mcu_sdmmc_clear(all_flags);
    mcu_sdmmc_data_clear();
    if (!finished)
        return MivoHalSdErrorTimeout;
    return error;
}

uint32_t read_ext_csd() {
    mcu_sdmmc_fifo_flush();
    mcu_sdmmc_data_setup(block_size, block_size, false, nullptr);
    uint32_t error = cmd_r1(8, 0);
    if (error != MivoHalSdErrorNone) {
        mcu_sdmmc_data_clear();
        return error;
    }
    return read_fifo(sdmmc.ext_csd_reg.data(), sdmmc.ext_csd_reg.size());
}

// --- controller -------------------------------------------------------------

bool controller_powered() {
    const McuSdmmcConfig* c = mcu_sdmmc();
    return mivo_hal::read_registers([c] { return c->powered; });
}

void controller_low_speed() {
    const uint32_t divider = kernel_clock() / 800000U;
    {
        McuSdmmcConfig* c = mcu_sdmmc();
        mivo_hal::Registers registers;
        c->bus_width = 1;
        c->hardware_flow_control = true;
        c->falling_edge = false;
        c->power_save = false;
        c->ddr = false;
        c->bus_speed = false;
        c->clock_divider = divider;
        c->powered = true;
    }
    // 74 card-clock periods before the first command.
    const uint32_t card_hz = kernel_clock() / (2U * divider);
    mivo_hal_cortex_delay_us(74U * 1000000U / card_hz + 1U);
    sdmmc.bus_width = 1;
    sdmmc.high_speed = false;
    sdmmc.ddr = false;
}

void decode_cid() {
    MivoHalSdInfo& info = sdmmc.info;
    const uint32_t* cid = sdmmc.cid_raw;
    info.manufacturer_id = static_cast<uint8_t>(bits(cid, 127, 120));
    info.oem_id[0] = static_cast<char>(bits(cid, 119, 112));
    info.oem_id[1] = static_cast<char>(bits(cid, 111, 104));
    info.oem_id[2] = '\0';
    for (unsigned i = 0; i < 5; i++)
        info.product_name[i] = static_cast<char>(bits(cid, 103 - 8 * i, 96 - 8 * i));
    info.product_name[5] = '\0';
    info.product_revision_major = static_cast<uint8_t>(bits(cid, 63, 60));
    info.product_revision_minor = static_cast<uint8_t>(bits(cid, 59, 56));
    info.product_serial_number = bits(cid, 55, 24);
    info.manufacturing_year = static_cast<uint16_t>(2000 + bits(cid, 19, 12));
    info.manufacturing_month = static_cast<uint8_t>(bits(cid, 11, 8));
}

void decode_csd() {
    const uint32_t* csd = sdmmc.csd_raw;
    CardCSDInfo& d = sdmmc.csd;
    d.structure = static_cast<uint8_t>(bits(csd, 127, 126));
    d.read_bl_len = static_cast<uint8_t>(bits(csd, 83, 80));
    MivoHalSdInfo& info = sdmmc.info;
    info.logical_block_size = block_size;
    switch (info.type) {
        case MivoHalSdTypeHCXC:
            d.c_size = bits(csd, 69, 48);
            info.logical_block_count = (d.c_size + 1) * 1024U;
            break;
        case MivoHalSdTypeMMCHighCapacity:
            d.c_size = bits(csd, 73, 62);
            d.c_size_mult = static_cast<uint8_t>(bits(csd, 49, 47));
            info.logical_block_count =
                static_cast<uint32_t>(sdmmc.ext_csd_reg[ext_sec_count]) |
                (static_cast<uint32_t>(sdmmc.ext_csd_reg[ext_sec_count + 1]) << 8) |
                (static_cast<uint32_t>(sdmmc.ext_csd_reg[ext_sec_count + 2]) << 16) |
                (static_cast<uint32_t>(sdmmc.ext_csd_reg[ext_sec_count + 3]) << 24);
            break;
        default: {
            d.c_size = bits(csd, 73, 62);
            d.c_size_mult = static_cast<uint8_t>(bits(csd, 49, 47));
            const uint64_t bytes = static_cast<uint64_t>(d.c_size + 1)
                                   << (d.c_size_mult + 2 + d.read_bl_len);
            info.logical_block_count = static_cast<uint32_t>(bytes / block_size);
            break;
        }
    }
}

// --- eMMC -------------------------------------------------------------------

uint32_t sdmmc_mmc_power_on() {
    send(0, 0, McuSdmmcResponseNone, nullptr);
    for (uint32_t attempt = 0; attempt < poll_limit; attempt++) {
        uint32_t response[4] = {};
        if (send(1, 0xC0FF8000U, McuSdmmcResponseShortNoCrc, response) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if (response[0] & (1U << 31)) {
            if ((response[0] >> 24) == 0xC0) {
                sdmmc.info.type = MivoHalSdTypeMMCHighCapacity;
                MIVO_LOG_D(TAG, "Found high capacity MMC");
            } else {
                sdmmc.info.type = MivoHalSdTypeMMCLowCapacity;
                MIVO_LOG_D(TAG, "Found low capacity MMC");
            }
            return MivoHalSdErrorNone;
        }
    }
    return MivoHalSdErrorInvalidVoltRange;
}

uint32_t sdmmc_mmc_init_card() {
    if (!controller_powered())
        return MivoHalSdErrorRequestNotApplicable;
    uint32_t error = send(2, 0, McuSdmmcResponseLong, sdmmc.cid_raw);
    if (error != MivoHalSdErrorNone)
        return error;
    sdmmc.card_rca = mmc_rca;
    error = cmd_r1(3, static_cast<uint32_t>(mmc_rca) << 16);
    if (error != MivoHalSdErrorNone)
        return error;
    error = send(9, static_cast<uint32_t>(mmc_rca) << 16, McuSdmmcResponseLong, sdmmc.csd_raw);
    if (error != MivoHalSdErrorNone)
        return error;
    error = cmd_r1(7, static_cast<uint32_t>(mmc_rca) << 16);
    if (error != MivoHalSdErrorNone)
        return error;
    uint32_t status = 0;
    error = cmd_send_status(&status);
    if (error != MivoHalSdErrorNone)
        return error;
    error = read_ext_csd();
    if (error != MivoHalSdErrorNone)
        return error;
    decode_csd();
    decode_cid();
    return cmd_send_status(&status);
}

// Polls the status until the card is ready for data; `switch_error` is the
// error a refused switch gives.
uint32_t poll_ready(uint32_t switch_error) {
    for (uint32_t i = 0; i < poll_limit; i++) {
        uint32_t status = 0;
        const uint32_t error = cmd_send_status(&status);
        if (error != MivoHalSdErrorNone)
            return error;
        if (status & r1_ready_for_data)
            return (status & r1_switch_error) ? switch_error : MivoHalSdErrorNone;
    }
    return MivoHalSdErrorTimeout;
}

uint32_t mmc_switch(unsigned byte, uint8_t value, uint32_t switch_error) {
    const uint32_t argument = (3U << 24) | (byte << 16) | (static_cast<uint32_t>(value) << 8);
    const uint32_t error = cmd_r1(6, argument);
    if (error != MivoHalSdErrorNone)
        return error;
    return poll_ready(switch_error);
}

uint32_t mmc_update_power_class(uint8_t width) {
    const unsigned field = sdmmc.ddr          ? ext_power_class_ddr_52
                           : sdmmc.high_speed ? ext_power_class_52
                                              : ext_power_class_26;
    const uint8_t value = sdmmc.ext_csd_reg[field];
    const uint8_t power_class =
        width == 8 ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>(value & 0x0F);
    if (sdmmc.ext_csd_reg[ext_power_class] == power_class)
        return MivoHalSdErrorNone;
    uint32_t error = mmc_switch(ext_power_class, power_class, MivoHalSdErrorGeneralUnknownErr);
    if (error != MivoHalSdErrorNone)
        return error;
    return read_ext_csd();
}

uint32_t sdmmc_mmc_wide_bus_mode() {
    uint32_t error = mmc_update_power_class(4);
    if (error != MivoHalSdErrorNone)
        return error;
    error = mmc_switch(ext_bus_width, 1, MivoHalSdErrorGeneralUnknownErr);
    if (error != MivoHalSdErrorNone)
        return error;
    {
        mivo_hal::Registers registers;
        mcu_sdmmc()->bus_width = 4;
    }
    sdmmc.bus_width = 4;
    return MivoHalSdErrorNone;
}

uint32_t mmc_high_speed() {
    uint32_t error = mmc_update_power_class(sdmmc.bus_width);
    if (error != MivoHalSdErrorNone)
        return error;
    error = mmc_switch(ext_hs_timing, 1, MivoHalSdErrorUnsupportedFeature);
    if (error != MivoHalSdErrorNone)
        return error;
    const uint32_t divider = kernel_clock() / 104000000U + 1U;
    {
        McuSdmmcConfig* c = mcu_sdmmc();
        mivo_hal::Registers registers;
        c->bus_width = sdmmc.bus_width;
        c->power_save = true;
        c->hardware_flow_control = true;
        c->clock_divider = divider;
        c->bus_speed = true;
    }
    sdmmc.high_speed = true;
    return MivoHalSdErrorNone;
}

uint32_t mmc_ddr() {
    uint32_t error = mmc_update_power_class(sdmmc.bus_width);
    if (error != MivoHalSdErrorNone)
        return error;
    error =
        mmc_switch(ext_bus_width, sdmmc.bus_width == 8 ? 6 : 5, MivoHalSdErrorUnsupportedFeature);
    if (error != MivoHalSdErrorNone)
        return error;
    {
        mivo_hal::Registers registers;
        mcu_sdmmc()->ddr = true;
    }
    sdmmc.ddr = true;
    return MivoHalSdErrorNone;
}

uint32_t sdmmc_mmc_config_speed_bus_mode() {
    const uint8_t device_type = sdmmc.ext_csd_reg[ext_device_type];
    uint32_t error = MivoHalSdErrorNone;
    if (sdmmc.bus_width > 1 && (device_type & 0x04)) {
        error = mmc_high_speed();
        const McuSdmmcConfig* c = mcu_sdmmc();
        if (error == MivoHalSdErrorNone &&
            mivo_hal::read_registers([c] { return c->clock_divider; }) != 0)
            error = mmc_ddr();
    } else if (device_type & 0x02) {
        error = mmc_high_speed();
    }
    if (error != MivoHalSdErrorNone)
        return error;
    return sdmmc_wait_for_transfer_state(state_timeout_ms) ? MivoHalSdErrorNone
                                                           : MivoHalSdErrorTimeout;
}

bool sdmmc_init_mmc() {
    controller_low_speed();
    uint32_t error = sdmmc_mmc_power_on();
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = sdmmc_mmc_init_card();
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = cmd_r1(16, block_size);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08" PRIx32, error);
        return false;
    }
    if (sdmmc_mmc_wide_bus_mode() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if (sdmmc_mmc_config_speed_bus_mode() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    sdmmc.info.version = MivoHalSdVersion2x;
    sdmmc.info.speed = MivoHalSdSpeedHigh;
    return true;
}

// --- SD card ----------------------------------------------------------------

uint32_t sdmmc_power_on() {
    send(0, 0, McuSdmmcResponseNone, nullptr);
    uint32_t response[4] = {};
    if (send(8, 0x1AA, McuSdmmcResponseShort, response) != MivoHalSdErrorNone) {
        MIVO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc.info.version = MivoHalSdVersion1x;
        send(0, 0, McuSdmmcResponseNone, nullptr);
    } else {
        MIVO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc.info.version = MivoHalSdVersion2x;
        if (cmd_r1(55, 0) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
    }
    for (uint32_t attempt = 0; attempt < 0xFFFE; attempt++) {
        if (cmd_r1(55, 0) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if (send(41, 0xC1100000U, McuSdmmcResponseShortNoCrc, response) != MivoHalSdErrorNone)
            return MivoHalSdErrorUnsupportedFeature;
        if (response[0] & (1U << 31)) {
            sdmmc.info.type = (response[0] & (1U << 30)) ? MivoHalSdTypeHCXC : MivoHalSdTypeSC;
            return MivoHalSdErrorNone;
        }
    }
    return MivoHalSdErrorInvalidVoltRange;
}

uint32_t sdmmc_init_card() {
    if (!controller_powered())
        return MivoHalSdErrorRequestNotApplicable;
    uint32_t error = send(2, 0, McuSdmmcResponseLong, sdmmc.cid_raw);
    if (error != MivoHalSdErrorNone)
        return error;
    uint16_t rca = 0;
    const bool got = wait_ms(state_timeout_ms, [&] {
        uint32_t response[4] = {};
        if (send(3, 0, McuSdmmcResponseShort, response) != MivoHalSdErrorNone)
            return false;
        rca = static_cast<uint16_t>(response[0] >> 16);
        return rca != 0;
    });
    if (!got)
        return MivoHalSdErrorTimeout;
    sdmmc.card_rca = rca;
    error = send(9, static_cast<uint32_t>(rca) << 16, McuSdmmcResponseLong, sdmmc.csd_raw);
    if (error != MivoHalSdErrorNone)
        return error;
    decode_csd();
    decode_cid();
    error = cmd_r1(7, static_cast<uint32_t>(rca) << 16);
    if (error != MivoHalSdErrorNone)
        return error;
    return cmd_r1(16, block_size);
}

uint32_t app_read(uint8_t index, uint8_t* out, uint32_t size) {
    uint32_t error = cmd_r1(16, size);
    if (error != MivoHalSdErrorNone)
        return error;
    error = cmd_r1(55, static_cast<uint32_t>(sdmmc.card_rca) << 16);
    if (error != MivoHalSdErrorNone)
        return error;
    mcu_sdmmc_fifo_flush();
    mcu_sdmmc_data_setup(size, size, false, nullptr);
    error = cmd_r1(index, 0);
    if (error != MivoHalSdErrorNone) {
        mcu_sdmmc_data_clear();
        return error;
    }
    error = read_fifo(out, size);
    const uint32_t restore = cmd_r1(16, block_size);
    return error != MivoHalSdErrorNone ? error : restore;
}

uint32_t sd_mmc_get_card_status() {
    uint32_t status = 0;
    uint32_t error = cmd_send_status(&status);
    if (error != MivoHalSdErrorNone)
        return error;
    if (status & r1_card_is_locked)
        return MivoHalSdErrorLockUnlockFailed;
    uint8_t sd_status[64] = {};
    error = app_read(13, sd_status, sizeof(sd_status));
    if (error != MivoHalSdErrorNone)
        return error;
    sdmmc.status.uhs_speed_grade = static_cast<uint8_t>(sd_status[14] >> 4);
    sdmmc.status.uhs_au_size = static_cast<uint8_t>(sd_status[14] & 0x0F);
    if (sdmmc.info.type == MivoHalSdTypeHCXC) {
        sdmmc.info.speed = (sdmmc.status.uhs_speed_grade != 0 || sdmmc.status.uhs_au_size != 0)
                               ? MivoHalSdSpeedUltraHigh
                               : MivoHalSdSpeedHigh;
    } else {
        sdmmc.info.speed = MivoHalSdSpeedNormal;
    }
    return MivoHalSdErrorNone;
}

uint32_t sdmmc_wide_bus_enable() {
    uint32_t status = 0;
    uint32_t error = cmd_send_status(&status);
    if (error != MivoHalSdErrorNone)
        return error;
    if (status & r1_card_is_locked) {
        MIVO_LOG_E(TAG, "SD Card unlock failed");
        return MivoHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[8] = {};
    error = app_read(51, scr, sizeof(scr));
    if (error == MivoHalSdErrorTimeout)
        MIVO_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
    if (error == MivoHalSdErrorDataTimeout)
        MIVO_LOG_E(TAG, "SDTIMEOUT");
    if (error == MivoHalSdErrorDataCrcFail)
        MIVO_LOG_E(TAG, "SDCRCFAIL");
    if (error != MivoHalSdErrorNone)
        return error;
    // SD_BUS_WIDTHS: bit 2 of the low nibble of the second byte is the 4-bit bus.
    if (!(scr[1] & 0x04))
        return MivoHalSdErrorRequestNotApplicable;
    error = cmd_r1(55, static_cast<uint32_t>(sdmmc.card_rca) << 16);
    if (error != MivoHalSdErrorNone)
        return error;
    return cmd_r1(6, 2);
}

bool sdmmc_config_wide_bus_operation() {
    const uint32_t error = sdmmc_wide_bus_enable();
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08" PRIx32, error);
        return false;
    }
    // No speed switch is issued: the card stays in default speed, at most
    // 25 MHz. 160 MHz / (2 x 4) gives 20 MHz.
    const uint32_t divider = (kernel_clock() + 2U * 25000000U - 1U) / (2U * 25000000U);
    {
        McuSdmmcConfig* c = mcu_sdmmc();
        mivo_hal::Registers registers;
        c->bus_width = 4;
        c->power_save = true;
        c->hardware_flow_control = true;
        c->clock_divider = divider;
    }
    sdmmc.bus_width = 4;
    return cmd_r1(16, block_size) == MivoHalSdErrorNone;
}

bool sdmmc_init_sd() {
    controller_low_speed();
    uint32_t error = sdmmc_power_on();
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    error = sdmmc_init_card();
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    if (sd_mmc_get_card_status() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if (!sdmmc_config_wide_bus_operation()) {
        MIVO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if (!sdmmc_wait_for_transfer_state(state_timeout_ms)) {
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// --- block transfers ----------------------------------------------------------

void signal(uint32_t event) {
    if (dma_context.event != nullptr) {
        mivo_event_flag_set(dma_context.event, event);
    } else {
        dma_context.event_flags.fetch_or(event);
    }
}

void stop_transmission() {
    const uint32_t error = cmd_r1(12, 0);
    if (error != MivoHalSdErrorNone) {
        dma_context.error.fetch_or(error);
        signal(DmaEventError);
    }
}

void sdmmc_isr(void*) {
    const uint32_t status = mcu_sdmmc_status();
    if (status & MCU_SDMMC_DATAEND) {
        mcu_sdmmc_clear(MCU_SDMMC_DATAEND | MCU_SDMMC_DBCKEND);
        mcu_sdmmc_set_mask(0);
        const uint32_t state = dma_context.state.load();
        if (state & DmaStateEnabled) {
            mcu_sdmmc_data_clear();
            if (state & (DmaStateRxMulti | DmaStateTxMulti))
                stop_transmission();
        }
        mcu_sdmmc_clear(all_flags);
        dma_context.state.store(0);
        signal(DmaEventComplete);
        return;
    }
    uint32_t errors = 0;
    if (status & MCU_SDMMC_DCRCFAIL)
        errors |= MivoHalSdErrorDataCrcFail;
    if (status & MCU_SDMMC_DTIMEOUT)
        errors |= MivoHalSdErrorDataTimeout;
    if (status & MCU_SDMMC_TXUNDERR)
        errors |= MivoHalSdErrorTxUnderrun;
    if (status & MCU_SDMMC_RXOVERR)
        errors |= MivoHalSdErrorRxOverrun;
    if (errors == 0)
        return;
    dma_context.error.fetch_or(errors);
    mcu_sdmmc_clear(all_flags);
    mcu_sdmmc_set_mask(0);
    mcu_sdmmc_fifo_flush();
    stop_transmission();
    if ((dma_context.state.load() & DmaStateEnabled) && dma_context.error.load() != 0) {
        mcu_sdmmc_data_clear();
        dma_context.state.store(0);
        signal(DmaEventError);
    }
}

uint32_t wait_event(uint32_t timeout_ms) {
    if (dma_context.event != nullptr) {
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

uint32_t card_argument(uint32_t block) {
    const bool high =
        sdmmc.info.type == MivoHalSdTypeHCXC || sdmmc.info.type == MivoHalSdTypeMMCHighCapacity;
    return high ? block : block * block_size;
}

bool dma_transfer(bool write, uint8_t* buffer, uint32_t block, uint32_t count,
                  uint32_t timeout_ms) {
    const bool multi = count > 1;
    dma_context.event_flags.store(0);
    if (dma_context.event != nullptr)
        mivo_event_flag_clear(dma_context.event, DmaEventComplete | DmaEventError);
    dma_context.error.store(0);
    if (write) {
        dma_context.tx_buffer = reinterpret_cast<const uint32_t*>(buffer);
        dma_context.tx_size = count * block_size;
        dma_context.state.store(DmaStateEnabled | (multi ? DmaStateTxMulti : DmaStateTxSingle));
    } else {
        dma_context.rx_buffer = reinterpret_cast<uint32_t*>(buffer);
        dma_context.rx_size = count * block_size;
        dma_context.state.store(DmaStateEnabled | (multi ? DmaStateRxMulti : DmaStateRxSingle));
    }
    mcu_sdmmc_data_setup(count * block_size, block_size, write, buffer);
    const uint8_t index = write ? (multi ? 25 : 24) : (multi ? 18 : 17);
    const uint32_t error = cmd_r1(index, card_argument(block));
    if (error != MivoHalSdErrorNone) {
        if (write) {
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
    if (event == 0) {
        MIVO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx",
                   static_cast<unsigned long>(count), static_cast<unsigned long>(block));
        dma_context.state.store(0);
        mcu_sdmmc_set_mask(0);
        mcu_sdmmc_data_clear();
        return false;
    }
    if (event & DmaEventError) {
        MIVO_LOG_E(TAG, "DMA operation error 0x%08" PRIx32 " for %lu blocks at 0x%08lx",
                   dma_context.error.load(), static_cast<unsigned long>(count),
                   static_cast<unsigned long>(block));
        return false;
    }
    if (!sdmmc_wait_for_transfer_state(timeout_ms)) {
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                   static_cast<unsigned long>(count), static_cast<unsigned long>(block));
    }
    return true;
}

bool blocks(bool write, uint8_t* buffer, uint32_t block, uint32_t count, uint32_t timeout_ms) {
    if (count == 0)
        return true;
    // In 64 bits: first + count must not wrap.
    if (static_cast<uint64_t>(block) + count > sdmmc.info.logical_block_count) {
        MIVO_LOG_E(TAG, "Address out of range");
        return false;
    }
    mcu_sdmmc_set_mask(0);
    mcu_sdmmc_clear(all_flags);
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, sdmmc_isr, nullptr);

    const bool aligned = reinterpret_cast<uintptr_t>(buffer) % 4 == 0;
    bool ok = true;
    uint32_t done = 0;
    while (ok && done < count) {
        const uint32_t n = aligned ? count - done : 1;
        uint8_t* at = buffer + static_cast<size_t>(done) * block_size;
        if (aligned) {
            ok = dma_transfer(write, at, block + done, n, timeout_ms);
        } else {
            if (write)
                std::memcpy(bounce, at, block_size);
            ok = dma_transfer(write, bounce, block + done, 1, timeout_ms);
            if (ok && !write)
                std::memcpy(at, bounce, block_size);
        }
        done += n;
    }

    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, nullptr, nullptr);
    if (!ok) {
        // Not alive until the storage layer brings the card up again.
        mcu_sdmmc_set_mask(0);
        mcu_sdmmc_clear(all_flags);
        sdmmc.card_alive = false;
    }
    return ok;
}

} // namespace

void mivo_hal_sdmmc_init(bool use_kernel) {
    if (use_kernel && dma_context.event == nullptr)
        dma_context.event = mivo_event_flag_alloc();
    sdmmc.card_alive = false;
    MIVO_LOG_I(TAG, "Init OK");
}

bool mivo_hal_sdmmc_init_card(void) {
    sdmmc.card_alive = false;
    for (const GpioPin* pin : {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                               &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd}) {
        mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                              GpioAltFn12SDMMC1);
    }
    {
        mivo_hal::Registers registers;
        mcu_rcc_clocks()->sdmmc_kernel = McuClockSourcePll1P;
    }
    if (!mivo_hal_bus_is_enabled(MivoHalBusSDMMC1))
        mivo_hal_bus_enable(MivoHalBusSDMMC1);
    // The card's supply settles.
    mivo_hal_cortex_delay_us(135000);

    sdmmc.info = MivoHalSdInfo{};
    if (sdmmc_init_mmc()) {
        sdmmc.card_alive = true;
        return true;
    }
    MIVO_LOG_E(TAG, "sdmmc_init_mmc failed");
    MIVO_LOG_E(TAG, "MMC init failed, trying SD card");
    sdmmc.info = MivoHalSdInfo{};
    if (sdmmc_init_sd()) {
        sdmmc.card_alive = true;
        return true;
    }
    MIVO_LOG_E(TAG, "sdmmc_init_card failed");
    MIVO_LOG_E(TAG, "SD card init failed");
    {
        mivo_hal::Registers registers;
        mcu_sdmmc()->powered = false;
    }
    return false;
}

bool mivo_hal_sdmmc_read_blocks(uint32_t* buffer, uint32_t block, uint32_t count,
                                uint32_t timeout_ms) {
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

void mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info) {
    mivo_check(info != nullptr);
    *info = sdmmc.info;
}

bool mivo_hal_sd_alive(void) {
    return sdmmc.card_alive;
}
