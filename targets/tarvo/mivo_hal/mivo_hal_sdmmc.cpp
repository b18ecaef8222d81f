/**
 * @file mivo_hal_sdmmc.cpp
 * SDMMC1's controller and card commands, and the card's start-up: eMMC first, then SD.
 */
#include "mivo_hal_sdmmc_i.h"

#include <cinttypes>

#include "core/check.h"
#include "core/log.h"
#include "mcu_rcc.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_clock.h"
#include "mivo_hal_gpio.h"
#include "mivo_hal_registers.h"

namespace mivo_hal::sdmmc_detail {

SdMmc sdmmc;
SdMmcDmaContext dma_context;

uint32_t kernel_clock() {
    return mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12);
}

// Reads bits msb down to lsb of a 128-bit card register, at most 32 of them. raw[0] holds bits 127
// to 96 and raw[3] bits 31 to 0. For 69 down to 48, the low 6 bits of raw[1] come first, then the
// upper 16 bits of raw[2].
static uint32_t bits(const uint32_t raw[4], unsigned msb, unsigned lsb) {
    uint32_t value = 0;
    // Testing before the decrement lets the loop include bit 0, which a plain unsigned >= test
    // could not end on.
    for(unsigned bit = msb + 1; bit-- > lsb;) {
        const uint32_t word = raw[3 - bit / 32];
        value = (value << 1) | ((word >> (bit % 32)) & 1U);
    }
    return value;
}

// --- commands -------------------------------------------------------------

uint32_t send(uint8_t index, uint32_t argument, McuSdmmcResponse type, uint32_t* response) {
    // Takes the response when the caller passed no buffer for it.
    uint32_t local[4] = {};
    const uint32_t flags =
        mcu_sdmmc_command(index, argument, type, response != nullptr ? response : local);
    // The flags were already returned above; clearing them keeps this command's outcome from being
    // taken for the next one's.
    mcu_sdmmc_clear(MCU_SDMMC_CMDREND | MCU_SDMMC_CMDSENT | MCU_SDMMC_CTIMEOUT |
                    MCU_SDMMC_CCRCFAIL);
    // Reports only whether the exchange worked. Errors the card itself puts into its response are
    // left to cmd_r1.
    if(flags & MCU_SDMMC_CTIMEOUT)
        return MivoHalSdErrorTimeout;
    if(flags & MCU_SDMMC_CCRCFAIL)
        return MivoHalSdErrorComCrcFailed;
    return MivoHalSdErrorNone;
}

// Translates the card's status bits into a mask of driver errors. Several may be set at once, so
// callers compare with MivoHalSdErrorNone and not with a single error.
static uint32_t r1_errors(uint32_t status) {
    uint32_t error = MivoHalSdErrorNone;
    if(status & r1_out_of_range)
        error |= MivoHalSdErrorAddrOutOfRange;
    if(status & r1_address_error)
        error |= MivoHalSdErrorAddrMisaligned;
    if(status & r1_block_len_error)
        error |= MivoHalSdErrorBlockLenErr;
    if(status & r1_erase_seq_error)
        error |= MivoHalSdErrorEraseSeqErr;
    if(status & r1_erase_param)
        error |= MivoHalSdErrorBadEraseParam;
    if(status & r1_wp_violation)
        error |= MivoHalSdErrorWriteProtViolation;
    if(status & r1_lock_unlock_failed)
        error |= MivoHalSdErrorLockUnlockFailed;
    if(status & r1_com_crc_error)
        error |= MivoHalSdErrorComCrcFailed;
    if(status & r1_illegal_command)
        error |= MivoHalSdErrorIllegalCmd;
    if(status & r1_card_ecc_failed)
        error |= MivoHalSdErrorCardEccFailed;
    if(status & r1_cc_error)
        error |= MivoHalSdErrorCcErr;
    if(status & r1_error)
        error |= MivoHalSdErrorGeneralUnknownErr;
    return error;
}

// A command with an R1 (or R1b) response; the card status goes to `status`.
uint32_t cmd_r1(uint8_t index, uint32_t argument, uint32_t* status) {
    uint32_t response[4] = {};
    const uint32_t error = send(index, argument, McuSdmmcResponseShort, response);
    if(status != nullptr)
        *status = response[0];
    // After a failed exchange the response cannot be relied on, so its error bits are not decoded.
    // The caller's status has been written all the same and must be used only on success.
    if(error != MivoHalSdErrorNone)
        return error;
    return r1_errors(response[0]);
}

// CMD13 carries the card's relative address in the upper 16 bits: 0x1234 is sent as 0x12340000.
// The address must therefore have been assigned before.
uint32_t cmd_send_status(uint32_t* status) {
    return cmd_r1(13, static_cast<uint32_t>(sdmmc.card_rca) << 16, status);
}

// The state is the 4-bit field at bit 9 of the card status: 0x900 >> 9 gives 4, the transfer
// state. On an error the caller's variable is left unchanged.
static uint32_t sdmmc_get_card_state(uint32_t* state) {
    uint32_t status = 0;
    const uint32_t error = cmd_send_status(&status);
    if(error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08" PRIx32, error);
        MIVO_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08" PRIx32, error);
        return error;
    }
    *state = (status >> 9) & 0x0F;
    return MivoHalSdErrorNone;
}

bool sdmmc_wait_for_transfer_state(uint32_t timeout_ms) {
    // A failed status query counts as not ready yet, so a single bad exchange does not end the
    // wait.
    const bool ok = wait_ms(timeout_ms, [] {
        uint32_t state = 0;
        return sdmmc_get_card_state(&state) == MivoHalSdErrorNone && state == SdCardStateTransfer;
    });
    if(!ok)
        MIVO_LOG_E(TAG, "sdmmc_get_card_state failed");
    return ok;
}

// Reads a data phase through the FIFO (extended CSD, SD status, SCR).
uint32_t read_fifo(uint8_t* out, size_t size) {
    size_t done = 0;
    uint32_t error = MivoHalSdErrorNone;
    const bool finished = wait_ms(fifo_timeout_ms, [&] {
        uint32_t word = 0;
        // Empties the FIFO on each round, so that it does not overrun while the card is sending.
        // Words beyond size are read and dropped.
        while(mcu_sdmmc_fifo_read(&word)) {
            // The lowest byte comes first: 0x04030201 is stored as 1, 2, 3, 4.
            for(unsigned b = 0; b < 4 && done < size; b++)
                out[done++] = static_cast<uint8_t>(word >> (8 * b));
        }
        const uint32_t status = mcu_sdmmc_status();
        if(status & MCU_SDMMC_DTIMEOUT)
            error = MivoHalSdErrorDataTimeout;
        else if(status & MCU_SDMMC_DCRCFAIL)
            error = MivoHalSdErrorDataCrcFail;
        else if(status & MCU_SDMMC_RXOVERR)
            error = MivoHalSdErrorRxOverrun;
        // Ends on an error as well as on the end of data, without using up the rest of the time.
        return error != MivoHalSdErrorNone || (status & MCU_SDMMC_DATAEND);
    });
    // Done for success, error and timeout alike, so the next transfer starts with no old flags and
    // no open data phase.
    mcu_sdmmc_clear(all_flags);
    mcu_sdmmc_data_clear();
    // The time limit of this loop ran out; the controller's own data timeout is reported
    // separately as MivoHalSdErrorDataTimeout.
    if(!finished)
        return MivoHalSdErrorTimeout;
    return error;
}

uint32_t read_ext_csd() {
    // Old words would otherwise be read as the start of the register. The data phase is set up
    // before CMD8, because the card sends its block right after the command.
    mcu_sdmmc_fifo_flush();
    mcu_sdmmc_data_setup(block_size, block_size, false, nullptr);
    uint32_t error = cmd_r1(8, 0);
    if(error != MivoHalSdErrorNone) {
        // read_fifo does not run on this path, so its clean-up of the data phase is done here.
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
    // The card clock is kernel / (2 * divider), so this aims at the 400 kHz of card
    // identification: 160 MHz gives a divider of 200. The kernel clock must be at least 800 kHz,
    // or the divider would be 0.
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
    // At 400 kHz this is 74,000,000 / 400,000 + 1 = 186 us; the extra 1 makes up for the division
    // rounding down. The wait comes after the register scope has closed.
    mivo_hal_cortex_delay_us(74U * 1000000U / card_hz + 1U);
    // The software's record of the bus mode follows the controller back to its slowest setting.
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
    // Characters run from the highest bits down: i = 0 reads bits 103 to 96 and i = 4 reads 71 to
    // 64. The register holds no terminator, so one is added after the loop.
    for(unsigned i = 0; i < 5; i++)
        info.product_name[i] = static_cast<char>(bits(cid, 103 - 8 * i, 96 - 8 * i));
    info.product_name[5] = '\0';
    info.product_revision_major = static_cast<uint8_t>(bits(cid, 63, 60));
    info.product_revision_minor = static_cast<uint8_t>(bits(cid, 59, 56));
    info.product_serial_number = bits(cid, 55, 24);
    info.manufacturing_year = static_cast<uint16_t>(2000 + bits(cid, 19, 12));
    info.manufacturing_month = static_cast<uint8_t>(bits(cid, 11, 8));
}

// Works out the card's size in blocks. info.type must be set before, since it selects the layout,
// and a high-capacity MMC also needs ext_csd_reg filled by read_ext_csd.
void decode_csd() {
    const uint32_t* csd = sdmmc.csd_raw;
    CardCSDInfo& d = sdmmc.csd;
    d.structure = static_cast<uint8_t>(bits(csd, 127, 126));
    d.read_bl_len = static_cast<uint8_t>(bits(csd, 83, 80));
    MivoHalSdInfo& info = sdmmc.info;
    info.logical_block_size = block_size;
    switch(info.type) {
        case MivoHalSdTypeHCXC:
            d.c_size = bits(csd, 69, 48);
            // c_size counts units of 512 KiB, which is 1024 blocks of 512 bytes: 15,159 gives
            // 15,160 * 1024 = 15,523,840 blocks.
            info.logical_block_count = (d.c_size + 1) * 1024U;
            break;
        case MivoHalSdTypeMMCHighCapacity:
            d.c_size = bits(csd, 73, 62);
            // Both size fields are only recorded here; the block count comes from the extended
            // CSD, four bytes with the lowest first.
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
            // With c_size 4095, c_size_mult 7 and read_bl_len 9 this is 4096 << 18, or 1 GiB,
            // which makes 2,097,152 blocks of 512 bytes. It is 64 bits wide because larger fields
            // can reach 2^32 bytes.
            const uint64_t bytes = static_cast<uint64_t>(d.c_size + 1)
                                   << (d.c_size_mult + 2 + d.read_bl_len);
            info.logical_block_count = static_cast<uint32_t>(bytes / block_size);
            break;
        }
    }
}

} // namespace mivo_hal::sdmmc_detail

using namespace mivo_hal::sdmmc_detail;

void mivo_hal_sdmmc_init(bool use_kernel) {
    // The event flag is created once and kept over later calls; without the kernel none is
    // allocated.
    if(use_kernel && dma_context.event == nullptr)
        dma_context.event = mivo_event_flag_alloc();
    sdmmc.card_alive = false;
    MIVO_LOG_I(TAG, "Init OK");
}

bool mivo_hal_sdmmc_init_card(void) {
    // Cleared before anything is tried, so a failed new start does not leave an earlier card
    // marked as alive.
    sdmmc.card_alive = false;
    for(const GpioPin* pin : {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                              &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd}) {
        mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium,
                              GpioAltFn12SDMMC1);
    }
    {
        mivo_hal::Registers registers;
        mcu_rcc_clocks()->sdmmc_kernel = McuClockSourcePll1P;
    }
    if(!mivo_hal_bus_is_enabled(MivoHalBusSDMMC1))
        mivo_hal_bus_enable(MivoHalBusSDMMC1);
    // The card's supply settles.
    mivo_hal_cortex_delay_us(135000);

    sdmmc.info = MivoHalSdInfo{};
    if(sdmmc_init_mmc()) {
        sdmmc.card_alive = true;
        return true;
    }
    MIVO_LOG_E(TAG, "sdmmc_init_mmc failed");
    MIVO_LOG_E(TAG, "MMC init failed, trying SD card");
    // Drops whatever the MMC attempt has filled in, so the SD card's details start from empty.
    sdmmc.info = MivoHalSdInfo{};
    if(sdmmc_init_sd()) {
        sdmmc.card_alive = true;
        return true;
    }
    MIVO_LOG_E(TAG, "sdmmc_init_card failed");
    MIVO_LOG_E(TAG, "SD card init failed");
    {
        // With neither card type answering, the controller is not left powered.
        mivo_hal::Registers registers;
        mcu_sdmmc()->powered = false;
    }
    return false;
}

void mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info) {
    mivo_check(info != nullptr);
    *info = sdmmc.info;
}

// Returns the stored flag and sends nothing to the card.
bool mivo_hal_sd_alive(void) {
    return sdmmc.card_alive;
}
